/*
 * Tests the file-system layer on real directories: removing, copying and moving trees, making
 * temporary directories, reading and writing files, and claiming folders. Trees are planted with
 * raw POSIX calls, handed to the function under test, then checked with lstat or compared as
 * sorted lines of text. Steps that give up privileges or descriptors run in a forked child, since
 * the test process could not always take such a change back; the child reports through its exit
 * status and standard error. TempDir cleans up with remove_tree, which is itself under test here.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/cleanup.h"

namespace fdi::platform {
namespace {

// lstat looks at the name itself, so a dangling link counts as present, where platform::exists
// says it does not exist. A failure of any kind reads as absent.
bool present(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Only the difference between two calls means something, since the listing may itself hold a
// descriptor open while it counts.
std::size_t open_descriptor_count() { return list_directory("/proc/self/fd").size(); }

// A fresh directory for one test, removed at its end.
class TempDir {
 public:
  TempDir() {
    auto made = create_unique_temp_dir(temp_directory());
    // EXPECT, because a fatal assertion returns from its function in a way a constructor does not
    // allow. On failure path_ stays empty.
    EXPECT_TRUE(made);
    if (made) path_ = made.value();
  }
  ~TempDir() { remove_tree(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The chmod makes the mode exact whatever the umask. A failed assertion here returns only from
// this helper, and the calling test goes on.
void make_file(const fs::path& p, mode_t mode = 0644) {
  ASSERT_TRUE(write_file(p, "x")) << p;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

void make_dir(const fs::path& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

// Runs `body` in a forked process, so it may change what the process can do.
// The body returns what went wrong, empty when nothing did.
void run_forked(const std::function<void()>& prepare, const std::function<std::string()>& body) {
  // The child is a copy of the test process, so what prepare changes, such as the user or a limit,
  // ends with it.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prepare();
    const std::string failure = body();
    if (!failure.empty()) {
      (void)!write(2, failure.data(), failure.size());
      // _exit runs no destructors or exit handlers, so the child's copies of the TempDirs do not
      // remove directories the parent still uses.
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  // Waiting also keeps the captured paths and the directories alive until the body is done. A
  // child killed by a signal fails the check below, as a nonzero exit does.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Root ignores the permissions under test, so the body runs as nobody.
void run_unprivileged(const fs::path& base, const std::function<std::string()>& body) {
  // The base was made for its owner only, so another user could not even enter it. Opened to all,
  // it lets the body create and delete entries there.
  ASSERT_EQ(chmod(base.c_str(), 0777), 0);
  run_forked(
      [] {
        // The group goes first, because once the user is no longer root the group cannot be
        // changed. A test run by an ordinary user skips both calls and keeps its own identity.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
      },
      body);
}

// The canary can be reached through three links: link_dir, link_file and root_link. Its unchanged
// content at the end shows that the links were deleted as names and not walked through.
TEST(RemoveTree, NeverFollowsLinksAndNeverOpensOtherFiles) {
  TempDir outside;
  const fs::path canary = outside.path() / "canary";
  ASSERT_TRUE(write_file(canary, "alive"));

  TempDir temp;
  const fs::path root = temp.path() / "root";
  make_dir(root);
  ASSERT_EQ(symlink(outside.path().c_str(), (root / "link_dir").c_str()), 0);
  ASSERT_EQ(symlink(canary.c_str(), (root / "link_file").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (root / "dangling").c_str()), 0);
  // Opening a FIFO would block the removal forever.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  // Neither this name nor the next is valid UTF-8: 0xff never occurs in it, and 0xc3 needs a
  // continuation byte where "(" stands. Removal has to pass names on as raw bytes.
  make_file(root / "\xff\xfe");
  make_dir(root / "\xc3(");
  make_file(root / "\xc3(" / "\x80");
  make_dir(root / "a");
  make_dir(root / "a" / "b");
  // Deleting a file takes write permission on its folder, not on the file, so 0444 must be no
  // obstacle.
  make_file(root / "a" / "b" / "file", 0444);
  const fs::path root_link = temp.path() / "root_link";
  ASSERT_EQ(symlink(outside.path().c_str(), root_link.c_str()), 0);

  remove_tree(root);
  // Here the root given is itself a link to a directory: the link must go and the directory stay.
  remove_tree(root_link);
  // A path that does not exist is accepted quietly.
  remove_tree(temp.path() / "missing");

  EXPECT_FALSE(present(root));
  EXPECT_FALSE(present(root_link));
  auto content = read_file(canary);
  ASSERT_TRUE(content);
  EXPECT_EQ(content.value(), "alive");
}

TEST(RemoveTree, OpensUpDirectoriesAHostileChildLockedAndGoesOnPastFailures) {
  TempDir temp;
  const fs::path locked = temp.path() / "unremovable";
  // Taken before the fork, because by the time the body runs the child has given up root and
  // geteuid would answer differently.
  const bool root = geteuid() == 0;
  if (root) {
    // Owned by root, so the unprivileged removal can neither empty nor open it up.
    make_dir(locked);
    make_file(locked / "stays");
  }
  const fs::path tree = temp.path() / "tree";
  run_unprivileged(temp.path(), [&]() -> std::string {
    struct Dir {
      const char* name;
      mode_t mode;
    };
    if (mkdir(tree.c_str(), 0755) != 0) return "mkdir tree";
    // Each mode blocks removal in its own way: 0500 lists but deletes nothing, 0000 allows
    // nothing, 0600 shows names but cannot reach them, and 0300 deletes but cannot list.
    for (const Dir& dir : {Dir{"read_only", 0500}, Dir{"no_access", 0000},
                           Dir{"no_search", 0600}, Dir{"write_only", 0300}}) {
      const fs::path p = tree / dir.name;
      // Modes are set from the inside out: once the outer folder loses its search permission,
      // `sub` can no longer be reached to change it.
      if (mkdir(p.c_str(), 0755) != 0 || !write_file(p / "file", "x") ||
          mkdir((p / "sub").c_str(), 0755) != 0 || !write_file(p / "sub" / "file", "x") ||
          chmod((p / "sub").c_str(), dir.mode) != 0 || chmod(p.c_str(), dir.mode) != 0) {
        return std::string("set up ") + dir.name;
      }
    }
    // The tree's own mode comes last, since with 0500 an ordinary user can add nothing more to it.
    if (!write_file(tree / "read_only_file", "x") ||
        chmod((tree / "read_only_file").c_str(), 0400) != 0 || chmod(tree.c_str(), 0500) != 0) {
      return "set up tree";
    }
    remove_tree(tree);
    if (present(tree)) return "tree remains";

    // Only a run started as root has planted the locked folder, so only there can a removal meet
    // something it may not delete.
    if (root) {
      const fs::path sibling = temp.path() / "sibling";
      if (!write_file(sibling, "x")) return "set up sibling";
      // This removal cannot fully succeed. What counts is that the failure on the locked folder
      // does not stop it from deleting the sibling, whichever of the two it meets first.
      remove_tree(temp.path());
      if (present(sibling)) return "sibling of an unremovable entry remains";
      if (!present(locked / "stays")) return "root's file vanished";
    }
    return {};
  });
}

// Removing 3000 nested folders must work with 32 descriptors and leave none open.
TEST(RemoveTree, DeepTreeCostsNoDescriptors) {
  TempDir temp;
  constexpr int kDepth = 3000;
  int fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Built one level at a time relative to an open descriptor, since the full path, two bytes a
  // level, grows to about 6000 bytes, past Linux's limit of 4096 for one path.
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    // Levels 0, 100 and so on up to 2900 also get a file, so the walk meets folders that hold more
    // than one entry.
    if (level % 100 == 0) {
      const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      close(file);
    }
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed before the check on its child, so the loop holds at most two folders
    // open and a failure leaks neither of them.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);

  // Far fewer descriptors than levels: a walk that keeps one per level fails.
  run_forked(
      [] {
        // Lowering the hard limit as well cannot be undone without privilege, which is why this
        // happens in the forked child.
        const rlimit few{32, 32};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(91);
      },
      [&]() -> std::string {
        // Counted in the child after the limit is set, so both counts are taken under the same
        // conditions.
        const std::size_t descriptors = open_descriptor_count();
        remove_tree(temp.path() / "d");
        if (present(temp.path() / "d")) return "deep tree remains";
        if (open_descriptor_count() != descriptors) return "descriptors leaked";
        return {};
      });
}

TEST(TempDirectory, NewDirectoriesAreUniqueAndOwnerOnly) {
  const fs::path base = temp_directory();
  auto first = create_unique_temp_dir(base);
  auto second = create_unique_temp_dir(base);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.value(), second.value());
  // The name is ".tmp" and exactly six letters or digits; regex_match requires the whole name to
  // fit.
  const std::regex shape(R"(\.tmp[A-Za-z0-9]{6})");
  for (const fs::path& made : {first.value(), second.value()}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(made.parent_path(), base);
    EXPECT_TRUE(std::regex_match(made.filename().string(), shape));
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be 0700 and nothing besides.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    remove_tree(made);
  }

  auto missing = create_unique_temp_dir(base / ".fdi-no-such-base");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  // rfind with position 0 is a test for a prefix: the error has to name the directory that was
  // tried inside the base, not just the base. Its random ending is left unchecked.
  EXPECT_EQ(missing.error().path.rfind(path_text(base / ".fdi-no-such-base" / ".tmp"), 0), 0u)
      << missing.error().path;
}

TEST(TempDirectory, ComesFromTmpdirMadeAbsolute) {
  const char* saved = std::getenv("TMPDIR");
  // Copied, because changing the variable may invalidate the text getenv points to. Afterwards
  // `saved` is used only to tell whether the variable was set.
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* tmpdir;  // nullptr: unset
    fs::path expected;
  };
  // Unset and empty both fall back to /tmp, an absolute value is taken as it is, and a relative
  // one is joined to the current directory. None of these directories has to exist.
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/scratch", "/var/scratch"},
      {"rel/dir", fs::current_path() / "rel/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(temp_directory(), c.expected);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the last
  // case's value.
  if (saved) setenv("TMPDIR", restore.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(FileHelpers, WriteReadListAndTestExistence) {
  TempDir temp;
  const fs::path nested = temp.path() / "a" / "b";
  ASSERT_TRUE(platform::create_directories(nested));
  EXPECT_TRUE(platform::create_directories(nested)) << "an existing directory is no error";

  const fs::path file = nested / "data";
  // The length is given because a plain literal would end at the zero byte; the eight bytes are
  // three letters, a zero, three letters and 0xff.
  const std::string binary("one\0two\xff", 8);
  // The first content has 22 bytes and the second 8, so a write that did not truncate would leave
  // 14 old bytes behind.
  ASSERT_TRUE(write_file(file, "a longer first content"));
  ASSERT_TRUE(write_file(file, binary));
  auto read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), binary);

  // A regular file where a folder is needed is an error of its own kind, distinct from a missing
  // path.
  auto under_file = platform::create_directories(file / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, ErrorKind::NotADirectory);
  auto missing = read_file(nested / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(write_file(temp.path() / "no" / "file", "x"));

  ASSERT_EQ(symlink("missing", (nested / "dangling").c_str()), 0);
  EXPECT_TRUE(platform::exists(file));
  EXPECT_FALSE(platform::exists(nested / "dangling")) << "links are followed";
  EXPECT_FALSE(platform::exists(nested / "missing"));

  // The system lists a directory in no set order. The dangling link must appear here although
  // exists denies it, since listing does not follow links.
  auto entries = list_directory(nested);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{nested / "dangling", nested / "data"}));
  // A missing directory lists as empty, so a caller cannot tell the two apart from the result.
  EXPECT_TRUE(list_directory(temp.path() / "missing").empty());
}

// A child may leave a FIFO or a link to a device where a file is read: the
// read must neither wait for a writer nor go on for ever.
TEST(FileHelpers, ReadingRefusesWhatIsNotARegularFile) {
  TempDir temp;
  const fs::path fifo = temp.path() / "fifo";
  const fs::path endless = temp.path() / "endless";
  // Opening a FIFO to read normally waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", endless.c_str()), 0);
  for (const fs::path& p : {fifo, endless}) {
    auto read = read_file(p);
    ASSERT_FALSE(read) << p;
    EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput) << p;
    EXPECT_EQ(read.error().message, "not a regular file") << p;
  }
  // A directory is refused too, but with a kind of its own.
  auto directory = read_file(temp.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ErrorKind::IsADirectory);
}

// A file read up to a bound: never more than the bound in memory, and the
// file's size told even where the whole was not read.
TEST(FileHelpers, ReadingUpToABoundSaysWhetherAndByHowMuchTheFileWasCut) {
  TempDir temp;
  struct Case {
    const char* name;
    std::uint64_t size;  // of the file made: "x" then a hole
    std::size_t limit;
    std::size_t read;
    bool cut;
  };
  const Case cases[] = {
      {"empty", 0, 10, 0, false},
      {"exactly the bound", 10, 10, 10, false},
      {"one byte over", 11, 10, 10, true},
      {"a 3 GiB sparse file", std::uint64_t{3} << 30, 1 << 20, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp.path() / c.name;
    // Growing the file from one byte leaves a hole, so even the 3 GiB case takes almost no disk
    // space. The empty case starts empty.
    ASSERT_TRUE(write_file(file, c.size == 0 ? "" : "x"));
    fs::resize_file(file, c.size);
    auto read = platform::read_file_up_to(file, c.limit);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value().bytes.size(), c.read);
    EXPECT_EQ(read.value().cut, c.cut);
    EXPECT_EQ(read.value().size, c.size);
  }
  // A file whose metadata says 0 bytes is still found to be longer.
  auto status = platform::read_file_up_to("/proc/self/status", 16);
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value().bytes.size(), 16u);
  EXPECT_TRUE(status.value().cut);
  // With no usable size in the metadata, the size told is one past the bound: 16 bytes returned
  // and one more known to exist. It is a lower limit, not the file's length.
  EXPECT_EQ(status.value().size, 17u);
}

// A tree as it is on disk, sorted: "d <path> <mode>", "l <path> -> <target>",
// "f <path> <mode> <mtime> <content>", or "? <path>" for anything else.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> lines;
  // The iterator does not descend into links to directories, so nothing outside the root gets into
  // the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().lexically_relative(root).string();
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      lines.push_back("l " + path + " -> " + fs::read_symlink(entry.path()).string());
    } else if (S_ISDIR(st.st_mode)) {
      // Modes are printed in decimal: 0700 appears as 448 and 0500 as 320. Folder lines carry no
      // time, so a changed folder time goes unnoticed.
      lines.push_back("d " + path + " " + std::to_string(st.st_mode & 07777));
    } else if (S_ISREG(st.st_mode)) {
      // The nanoseconds are not padded, so 5 ns prints as ".5". The text is meant only for
      // comparing with another snapshot, not for reading back as a number.
      auto content = read_file(entry.path());
      lines.push_back("f " + path + " " + std::to_string(st.st_mode & 07777) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + " " +
                      (content ? content.value() : "<unreadable>"));
    } else {
      lines.push_back("? " + path);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> left_out_lines(const std::vector<LeftOut>& left_out) {
  std::vector<std::string> lines;
  for (const LeftOut& entry : left_out) {
    // An entry left out for what it is carries a kind, as in "fifo: a FIFO"; one left out because
    // of a failure has an empty kind and shows the error's name instead.
    lines.push_back(entry.path + ": " +
                    (entry.kind.empty() ? std::string(kind_name(entry.error.kind)) : entry.kind));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What a hostile velm may leave: links out of the tree (to a directory, to a
// file, dangling), a FIFO, a socket, names that are not UTF-8, a read-only
// file and folder, times of its own.
void plant_hostile_tree(const fs::path& root, const fs::path& outside) {
  make_dir(root);
  make_dir(root / "a");
  make_dir(root / "a" / "b");
  make_file(root / "a" / "b" / "read_only", 0444);
  make_file(root / "a" / "plain");
  // The first pair is the access time, the second the modification time, which is the one the
  // snapshot records. Its nanoseconds show whether a copy keeps more than whole seconds.
  const timespec old_times[2] = {{1000000000, 5}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "a" / "plain").c_str(), old_times, 0), 0);
  // Closed only after its file is in place, since an ordinary user could not add one to a 0500
  // folder.
  ASSERT_EQ(chmod((root / "a" / "b").c_str(), 0500), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root / "link_dir").c_str()), 0);
  ASSERT_EQ(symlink((outside / "canary").c_str(), (root / "a" / "link_file").c_str()), 0);
  ASSERT_EQ(symlink("../nowhere", (root / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root / "a" / "socket").string();
  // A socket address holds its path in a small fixed array, so the length is checked before the
  // copy, which includes the terminating zero.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor does not delete the name that bind created, so the socket stays in the
  // tree as a leftover.
  close(fd);
  make_file(root / "\xff\xfe");
  make_dir(root / "\xc3(");
  make_file(root / "\xc3(" / "new\nline");
}

// What plant_hostile_tree's tree is once kept: the same, without the FIFO
// and the socket, everything open to its owner.
std::vector<std::string> kept_hostile_tree(const std::vector<std::string>& original) {
  // Works on the snapshot's text. Only what follows a path is rewritten, so the lines stay in
  // sorted order and can be compared directly with a new snapshot.
  std::vector<std::string> kept;
  for (std::string line : original) {
    if (line[0] == '?') continue;
    // Owner write is added to the folder: 0500 becomes 0700, which the lines show as 320 and 448.
    if (line == "d a/b " + std::to_string(0500)) line = "d a/b " + std::to_string(0700);
    const std::string read_only = "f a/b/read_only " + std::to_string(0444) + " ";
    // The file goes from 0444 to 0644. Everything after the mode, its time and content, is carried
    // over, so these must still match exactly.
    if (line.rfind(read_only, 0) == 0) {
      line = "f a/b/read_only " + std::to_string(0644) + " " + line.substr(read_only.size());
    }
    kept.push_back(line);
  }
  return kept;
}

// Copied, moved on one file system and moved to another, a hostile tree
// comes out the same: links as links, never followed, FIFOs and sockets left
// out and listed, contents, times and permissions kept, owner access added.
TEST(KeepTree, CopyAndMoveKeepWhatCanBeKeptAndListTheRest) {
  enum class How { copy, move, move_to_another_file_system };
  for (const How how : {How::copy, How::move, How::move_to_another_file_system}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir outside;
    ASSERT_TRUE(write_file(outside.path() / "canary", "alive"));
    TempDir temp;
    // Filled only for the move between file systems; it is destroyed at the end of the round,
    // after the checks have read from it.
    std::optional<TempDir> other;
    fs::path destination_base = temp.path();
    if (how == How::move_to_another_file_system) {
      struct stat shm;
      struct stat tmp;
      // Different device numbers mean different file systems, between which a plain rename fails,
      // so the move has to find another way.
      if (stat("/dev/shm", &shm) != 0 || stat(temp.path().c_str(), &tmp) != 0 ||
          shm.st_dev == tmp.st_dev) {
        continue;  // no second file system here
      }
      // TempDir asks temp_directory for its base, which follows TMPDIR, so the variable is set
      // just around the construction.
      setenv("TMPDIR", "/dev/shm", 1);
      other.emplace();
      unsetenv("TMPDIR");
      destination_base = other->path();
    }
    const fs::path root = temp.path() / "root";
    plant_hostile_tree(root, outside.path());
    // Taken before the operation, because a move leaves no source to compare with.
    const std::vector<std::string> original = snapshot(root);
    const fs::path kept = destination_base / "kept";

    const std::vector<LeftOut> left_out =
        how == How::copy ? copy_tree(root, kept) : move_tree(root, kept);

    EXPECT_EQ(left_out_lines(left_out), (std::vector<std::string>{"a/socket: a socket",
                                                                  "fifo: a FIFO"}));
    EXPECT_EQ(snapshot(kept), kept_hostile_tree(original));
    // A move takes the whole source away, including the FIFO and the socket that were not kept; a
    // copy leaves it in place.
    EXPECT_EQ(present(root), how == How::copy);
    if (how == How::copy) {
      EXPECT_EQ(snapshot(root), original) << "the copy changed its source";
    }
    // The folder behind link_dir must hold the canary and nothing else, which shows that nothing
    // was written or deleted through the link.
    EXPECT_EQ(list_directory(outside.path()), std::vector<fs::path>{outside.path() / "canary"});
    EXPECT_EQ(read_file(outside.path() / "canary").value(), "alive");
  }
}

// Where a file's data lies, in MiB-sized pieces of a 16 MiB file, copied on
// its own file system and to /dev/shm: the copy reads the same, and its
// holes stay holes wherever they are.
TEST(KeepTree, ACopiedFileKeepsItsHolesWhereverTheyAre) {
  constexpr off_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    std::vector<off_t> data;  // MiB offsets written with one MiB each
    off_t size;               // in MiB
  };
  const Case cases[] = {
      {"all data", {0, 1, 2}, 3},
      {"a hole first", {10}, 11},
      {"a hole last", {0}, 16},
      {"holes between", {0, 7, 15}, 16},
      {"only a hole", {}, 16},
      {"empty", {}, 0},
  };
  TempDir temp;
  std::vector<fs::path> targets = {temp.path()};
  std::optional<fs::path> shm;
  // The assignment inside the call remembers the directory for removal at the end. Without
  // /dev/shm, only the copy within one file system is tested.
  if (auto made = create_unique_temp_dir("/dev/shm")) targets.push_back(*(shm = made.value()));
  const std::string piece(static_cast<std::size_t>(kMiB), 'd');
  for (const Case& c : cases) {
    const fs::path from = temp.path() / "from";
    // The same source name serves every case, so O_TRUNC has to drop the data of the one before.
    const int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (const off_t at : c.data) {
      // Writing past the end leaves a hole before the data: for {10} the first ten MiB are never
      // written.
      ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), at * kMiB), kMiB) << c.what;
    }
    // Extends the file where its data stops short of the size: {0} with size 16 gets a hole of 15
    // MiB at its end.
    ASSERT_EQ(ftruncate(fd, c.size * kMiB), 0);
    close(fd);
    const std::string original = read_file(from).value();
    for (const fs::path& target : targets) {
      const fs::path to = target / "to";
      ASSERT_TRUE(copy_tree(from, to).empty()) << c.what << " to " << target;
      struct stat st {};
      // st_blocks counts units of 512 bytes. The check below allows one MiB more than the data:
      // "holes between" holds 3 MiB of data in a 16 MiB file, so its copy may take up 4 MiB at
      // most.
      ASSERT_EQ(stat(to.c_str(), &st), 0);
      // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
      EXPECT_TRUE(read_file(to).value() == original) << c.what << " to " << target;
      // Allocation may round up a little, never fill a hole.
      EXPECT_LE(st.st_blocks * 512, static_cast<off_t>(c.data.size() + 1) * kMiB)
          << c.what << " to " << target;
      // A copy does not go over an existing destination, so each one must be gone before the next
      // case.
      remove_tree(to);
    }
  }
  if (shm) remove_tree(*shm);
}

TEST(KeepTree, RootsThatAreNoDirectoriesAndDestinationsThatExist) {
  TempDir temp;
  make_file(temp.path() / "file", 0600);
  ASSERT_EQ(symlink("/etc/passwd", (temp.path() / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
  make_dir(temp.path() / "taken");

  EXPECT_TRUE(copy_tree(temp.path() / "file", temp.path() / "file2").empty());
  EXPECT_EQ(read_file(temp.path() / "file2").value(), "x");
  // The link itself moves, with its target text unchanged; the file it points to is not touched.
  EXPECT_TRUE(move_tree(temp.path() / "link", temp.path() / "link2").empty());
  EXPECT_EQ(fs::read_symlink(temp.path() / "link2"), "/etc/passwd");
  EXPECT_FALSE(present(temp.path() / "link"));
  // For the root the path in the list is empty, so the line begins with the colon. The FIFO is
  // reported as left out, yet the move still removes it from its old place.
  EXPECT_EQ(left_out_lines(move_tree(temp.path() / "fifo", temp.path() / "fifo2")),
            std::vector<std::string>{": a FIFO"});
  EXPECT_FALSE(present(temp.path() / "fifo"));
  EXPECT_FALSE(present(temp.path() / "fifo2"));
  EXPECT_EQ(left_out_lines(copy_tree(temp.path() / "missing", temp.path() / "x")),
            std::vector<std::string>{": NotFound"});
  // An existing destination is refused even when it is an empty folder, and the source is left as
  // it was.
  EXPECT_EQ(left_out_lines(copy_tree(temp.path() / "file", temp.path() / "taken")),
            std::vector<std::string>{": AlreadyExists"});
  EXPECT_EQ(read_file(temp.path() / "file").value(), "x");
}

// A velm may leave what its owner cannot read or enter; keeping opens it up
// first. Run as an ordinary user, since root reads everything anyway.
// Folders are opened up to be walked; a file's mode is never changed (it may
// have other names elsewhere), so an unreadable one is listed.
TEST(KeepTree, OpensUpWhatItsOwnerCannotReadAndListsWhatStaysUnreadable) {
  TempDir temp;
  run_unprivileged(temp.path(), [&]() -> std::string {
    const fs::path root = temp.path() / "root";
    // The file inside goes in before the folder's mode drops to 0, after which its owner could not
    // reach it either.
    if (mkdir(root.c_str(), 0755) != 0 || mkdir((root / "closed").c_str(), 0755) != 0 ||
        !write_file(root / "closed" / "inside", "in") || !write_file(root / "unreadable", "u") ||
        chmod((root / "unreadable").c_str(), 0) != 0 || chmod((root / "closed").c_str(), 0) != 0) {
      return "set up";
    }
    const auto left_out = copy_tree(root, temp.path() / "kept");
    // Exactly one entry may be missing: the closed folder has to be opened and copied, so only the
    // unreadable file is listed, by its path relative to the root.
    if (left_out.size() != 1 || left_out.front().path != "unreadable" ||
        left_out.front().error.kind != ErrorKind::PermissionDenied) {
      return "not just the unreadable file left out";
    }
    const auto inside = read_file(temp.path() / "kept" / "closed" / "inside");
    if (!inside || inside.value() != "in") return "the closed folder's file was not kept";
    struct stat st;
    // lstat needs search permission on the folder but none on the file, so it still works with
    // mode 0.
    if (lstat((root / "unreadable").c_str(), &st) != 0 || (st.st_mode & 07777) != 0) {
      return "the unreadable file's mode was changed";
    }
    return {};
  });
}

TEST(KeepTree, DeepTreeCostsNoDescriptors) {
  TempDir temp;
  constexpr int kDepth = 3000;
  make_dir(temp.path() / "root");
  int fd = open((temp.path() / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Descends by descriptor, as a path to the bottom would be too long for one call.
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // A single file at the deepest level; finding it in the copy shows that the walk went all the
  // way down.
  const int file = openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);

  run_forked(
      [] {
        const rlimit few{32, 32};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(91);
      },
      [&]() -> std::string {
        const std::size_t descriptors = open_descriptor_count();
        if (!copy_tree(temp.path() / "root", temp.path() / "copy").empty()) return "left out";
        if (open_descriptor_count() != descriptors) return "descriptors leaked";
        int at = open((temp.path() / "copy").c_str(), O_RDONLY | O_DIRECTORY);
        // Follows the copy level by level with one folder held open. A missing level makes `at`
        // negative, which ends the loop and is reported below.
        for (int level = 0; level < kDepth && at >= 0; ++level) {
          const int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
          close(at);
          at = next;
        }
        if (at < 0) return "the copy is not deep enough";
        struct stat st;
        const bool bottom = fstatat(at, "bottom", &st, 0) == 0;
        close(at);
        return bottom ? std::string() : "no bottom";
      });
}

// An evidence folder is claimed once, never over anything.
TEST(CreateNewDirectory, ClaimsOnceAndNeverOverAnything) {
  TempDir temp;
  make_file(temp.path() / "file");
  // Something already there is an ordinary answer of false, whether file or directory; only a real
  // failure, such as the missing parent below, is an error.
  EXPECT_FALSE(create_new_directory(temp.path() / "file").value());
  EXPECT_FALSE(create_new_directory(temp.path()).value());
  EXPECT_EQ(create_new_directory(temp.path() / "no" / "dir").error().kind, ErrorKind::NotFound);
  const fs::path dir = temp.path() / "claimed";
  EXPECT_TRUE(create_new_directory(dir).value());
  EXPECT_FALSE(create_new_directory(dir).value());
  // Releasing must leave the directory on disk, which the last check confirms; TempDir then
  // removes it along with the rest.
  release_directory(dir);
  EXPECT_TRUE(present(dir));
}

}  // namespace
}  // namespace fdi::platform
