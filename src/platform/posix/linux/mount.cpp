/*
 * Reads a file's attributes and its mount with statx, and hands them on as the plain struct stat
 * and MountOf. Both entry points take the mount id through one helper, which turns a missing id
 * into 0. same_mount then compares device numbers instead.
 */
#include "platform/posix/linux/only.h"

#include "platform/posix/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace fdi::platform::posix {

namespace {

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_MNT_ID;

std::uint64_t mount_id(const struct statx& stx) {
  // Older kernels answer without the id.
  return (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
}

timespec time_of(const statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

}  // namespace

MountOf mount_of(int fd, const struct stat& st) {
  MountOf mount{0, st.st_dev};
  struct statx stx {};
  // A failed call is not reported: the id stays 0 and the device from `st` still serves the
  // comparison.
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0)
    mount.id = mount_id(stx);
  return mount;
}

int examine_entry(int dir, const char* name, struct stat& st, MountOf& mount) {
  struct statx stx {};
  // On failure `st` and `mount` keep their old values. AT_NO_AUTOMOUNT keeps a mere look from
  // mounting anything.
  if (statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &stx) != 0) return -1;
  st = {};
  st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st.st_ino = stx.stx_ino;
  st.st_mode = stx.stx_mode;
  st.st_nlink = stx.stx_nlink;
  st.st_uid = stx.stx_uid;
  st.st_gid = stx.stx_gid;
  st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(stx.stx_size);
  st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
  st.st_atim = time_of(stx.stx_atime);
  st.st_mtim = time_of(stx.stx_mtime);
  st.st_ctim = time_of(stx.stx_ctime);
  mount = {mount_id(stx), st.st_dev};
  return 0;
}

}  // namespace fdi::platform::posix
