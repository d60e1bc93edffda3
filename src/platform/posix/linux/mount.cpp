#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/posix/mount.h"

namespace fdi::platform::posix {

namespace {

timespec time_of(const statx_timestamp& t) {
  timespec out{};
  out.tv_sec = t.tv_sec;
  out.tv_nsec = t.tv_nsec;
  return out;
}

}  // namespace

bool examine(int dir, const char* name, struct stat& st, Mount& mount) {
  // A bind mount of the same file system has the same device number; only
  // the mount id tells it apart.
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return false;
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = time_of(sx.stx_atime);
  st.st_mtim = time_of(sx.stx_mtime);
  st.st_ctim = time_of(sx.stx_ctime);
  mount.has_id = (sx.stx_mask & STATX_MNT_ID) != 0;
  mount.id = mount.has_id ? sx.stx_mnt_id : 0;
  mount.device = st.st_dev;
  return true;
}

}  // namespace fdi::platform::posix
