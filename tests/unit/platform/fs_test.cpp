#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

namespace fdi::platform {
namespace {

bool present(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::size_t open_descriptor_count() { return list_directory("/proc/self/fd").size(); }

// A fresh directory for one test, removed at its end.
class TempDir {
 public:
  TempDir() {
    auto made = create_unique_temp_dir(temp_directory());
    EXPECT_TRUE(made);
    if (made) path_ = made.value();
  }
  ~TempDir() { remove_tree(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void make_file(const fs::path& p, mode_t mode = 0644) {
  ASSERT_TRUE(write_file(p, "x")) << p;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

void make_dir(const fs::path& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

// Runs `body` in a forked process, so it may change what the process can do.
// The body returns what went wrong, empty when nothing did.
void run_forked(const std::function<void()>& prepare, const std::function<std::string()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prepare();
    const std::string failure = body();
    if (!failure.empty()) {
      (void)!write(2, failure.data(), failure.size());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Root ignores the permissions under test, so the body runs as nobody.
void run_unprivileged(const fs::path& base, const std::function<std::string()>& body) {
  ASSERT_EQ(chmod(base.c_str(), 0777), 0);
  run_forked(
      [] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
      },
      body);
}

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
  make_file(root / "\xff\xfe");
  make_dir(root / "\xc3(");
  make_file(root / "\xc3(" / "\x80");
  make_dir(root / "a");
  make_dir(root / "a" / "b");
  make_file(root / "a" / "b" / "file", 0444);
  const fs::path root_link = temp.path() / "root_link";
  ASSERT_EQ(symlink(outside.path().c_str(), root_link.c_str()), 0);

  remove_tree(root);
  remove_tree(root_link);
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
    for (const Dir& dir : {Dir{"read_only", 0500}, Dir{"no_access", 0000},
                           Dir{"no_search", 0600}, Dir{"write_only", 0300}}) {
      const fs::path p = tree / dir.name;
      if (mkdir(p.c_str(), 0755) != 0 || !write_file(p / "file", "x") ||
          mkdir((p / "sub").c_str(), 0755) != 0 || !write_file(p / "sub" / "file", "x") ||
          chmod((p / "sub").c_str(), dir.mode) != 0 || chmod(p.c_str(), dir.mode) != 0) {
        return std::string("set up ") + dir.name;
      }
    }
    if (!write_file(tree / "read_only_file", "x") ||
        chmod((tree / "read_only_file").c_str(), 0400) != 0 || chmod(tree.c_str(), 0500) != 0) {
      return "set up tree";
    }
    remove_tree(tree);
    if (present(tree)) return "tree remains";

    if (root) {
      const fs::path sibling = temp.path() / "sibling";
      if (!write_file(sibling, "x")) return "set up sibling";
      remove_tree(temp.path());
      if (present(sibling)) return "sibling of an unremovable entry remains";
      if (!present(locked / "stays")) return "root's file vanished";
    }
    return {};
  });
}

TEST(RemoveTree, DeepTreeCostsNoDescriptors) {
  TempDir temp;
  constexpr int kDepth = 3000;
  int fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    if (level % 100 == 0) {
      const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      close(file);
    }
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);

  // Far fewer descriptors than levels: a walk that keeps one per level fails.
  run_forked(
      [] {
        const rlimit few{32, 32};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(91);
      },
      [&]() -> std::string {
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
  const std::regex shape(R"(\.tmp[A-Za-z0-9]{6})");
  for (const fs::path& made : {first.value(), second.value()}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(made.parent_path(), base);
    EXPECT_TRUE(std::regex_match(made.filename().string(), shape));
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    remove_tree(made);
  }

  auto missing = create_unique_temp_dir(base / ".fdi-no-such-base");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().path.rfind(path_text(base / ".fdi-no-such-base" / ".tmp"), 0), 0u)
      << missing.error().path;
}

TEST(TempDirectory, ComesFromTmpdirMadeAbsolute) {
  const char* saved = std::getenv("TMPDIR");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* tmpdir;  // nullptr: unset
    fs::path expected;
  };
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
  if (saved) setenv("TMPDIR", restore.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(FileHelpers, WriteReadListAndTestExistence) {
  TempDir temp;
  const fs::path nested = temp.path() / "a" / "b";
  ASSERT_TRUE(platform::create_directories(nested));
  EXPECT_TRUE(platform::create_directories(nested)) << "an existing directory is no error";

  const fs::path file = nested / "data";
  const std::string binary("one\0two\xff", 8);
  ASSERT_TRUE(write_file(file, "a longer first content"));
  ASSERT_TRUE(write_file(file, binary));
  auto read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), binary);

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

  auto entries = list_directory(nested);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{nested / "dangling", nested / "data"}));
  EXPECT_TRUE(list_directory(temp.path() / "missing").empty());
}

// A child may leave a FIFO or a link to a device where a file is read: the
// read must neither wait for a writer nor go on for ever.
TEST(FileHelpers, ReadingRefusesWhatIsNotARegularFile) {
  TempDir temp;
  const fs::path fifo = temp.path() / "fifo";
  const fs::path endless = temp.path() / "endless";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", endless.c_str()), 0);
  for (const fs::path& p : {fifo, endless}) {
    auto read = read_file(p);
    ASSERT_FALSE(read) << p;
    EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput) << p;
    EXPECT_EQ(read.error().message, "not a regular file") << p;
  }
  auto directory = read_file(temp.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ErrorKind::IsADirectory);
}

}  // namespace
}  // namespace fdi::platform
