// What the program did not make, through the built program: the files that
// settings and options name are never changed or removed unless they are
// the program's own, and nothing that could block it is waited on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";

bool is_root() { return geteuid() == 0; }

// Everything about an entry a run could change: its kind and mode, its
// file, its device number, its link's target and its bytes.
std::string snapshot(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                     std::to_string(st.st_rdev) + " " + std::to_string(st.st_nlink);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    text += " -> " + fs::read_symlink(path, ec).string();
  } else if (S_ISREG(st.st_mode)) {
    text += " " + platform::read_file(path).value();
  }
  return text;
}

struct Scratch {
  ScratchTmp tmp;
  fs::path dir = tmp.path() / "targets";
  Scratch() { fs::create_directories(dir); }
  fs::path operator/(const char* name) const { return dir / name; }
};

TEST(OutputPaths, WhatASettingNamesIsRefusedInOneLineAndLeftAsItWas) {
  struct Case {
    const char* label;
    std::function<void(const Scratch&)> make;  // makes "target" (and whatever it needs)
    const char* setting;                       // or "--logfile"
    std::string why;
    bool needs_root = false;
  };
  const auto file = [](const Scratch& s) {
    ASSERT_TRUE(platform::write_file(s / "target", "theirs\n"));
    chmod((s / "target").c_str(), 0444);
  };
  const auto link_to_file = [](const Scratch& s) {
    ASSERT_TRUE(platform::write_file(s / "real", "theirs\n"));
    fs::create_symlink("real", s / "target");
  };
  const auto fifo = [](const Scratch& s) { ASSERT_EQ(mkfifo((s / "target").c_str(), 0600), 0); };
  const auto folder = [](const Scratch& s) { fs::create_directory(s / "target"); };
  const auto device = [](const Scratch& s) {  // a node of /dev/full's kind
    ASSERT_EQ(mknod((s / "target").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  };
  const std::string exists = "it exists already (";
  const std::string made_here = "), and the program creates this file itself";
  const std::vector<Case> cases = {
      {"file as the premature-exit file", file, "TEST_PREMATURE_EXIT_FILE",
       exists + "a regular file" + made_here},
      {"link as the premature-exit file", link_to_file, "TEST_PREMATURE_EXIT_FILE",
       exists + "a symbolic link" + made_here},
      {"device as the premature-exit file", device, "TEST_PREMATURE_EXIT_FILE",
       exists + "a character device" + made_here, true},
      {"FIFO as the premature-exit file", fifo, "TEST_PREMATURE_EXIT_FILE",
       exists + "a FIFO" + made_here},
      {"FIFO as the junit file", fifo, "XML_OUTPUT_FILE", "it is a FIFO"},
      {"folder as the junit file", folder, "XML_OUTPUT_FILE", "it is a folder"},
      {"link as the junit file", link_to_file, "XML_OUTPUT_FILE",
       "it is a symbolic link to a regular file"},
      {"FIFO as the log file", fifo, "--logfile", "it is a FIFO"},
      {"link as the log file", link_to_file, "--logfile", "it is a symbolic link to a regular file"},
      {"folder as the shard status file", folder, "TEST_SHARD_STATUS_FILE", "it is a folder"},
      {"FIFO as the shard status file", fifo, "TEST_SHARD_STATUS_FILE", "it is a FIFO"},
      {"link as the shard status file", link_to_file, "TEST_SHARD_STATUS_FILE",
       "it is a symbolic link"},
      {"device as the shard status file", device, "TEST_SHARD_STATUS_FILE",
       "it is a character device, not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !is_root()) continue;
    Scratch s;
    c.make(s);
    const fs::path target = s / "target";
    const std::string before = snapshot(target);
    const std::string real_before = snapshot(s / "real");
    std::vector<std::string> args = {std::string(kCommune)};
    Environment env;
    const bool log = std::string_view(c.setting) == "--logfile";
    if (log) {
      args.insert(args.end(), {"--logfile", target.string()});
    } else {
      env.emplace_back(c.setting, target.string());
    }
    const ProgramRun run = run_program(FDI_PROGRAM, args, s.tmp.path(), env, 20'000);
    EXPECT_EQ(run.code, 101);
    const std::string named = log ? "--logfile" : c.setting;
    EXPECT_EQ(run.err, "error: cannot create " + named + " `" + target.string() + "`: " + c.why + "\n");
    EXPECT_EQ(run.out.find("running"), std::string::npos) << run.out;
    EXPECT_EQ(snapshot(target), before);
    EXPECT_EQ(snapshot(s / "real"), real_before);
  }
}

// A FIFO with a reader would not block the open; it is refused all the same,
// and gets no byte.
TEST(OutputPaths, AFifoWithAReaderIsRefusedToo) {
  Scratch s;
  const fs::path target = s / "target";
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  const int reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const ProgramRun run = run_program(FDI_PROGRAM, {std::string(kCommune)}, s.tmp.path(),
                                     {{"XML_OUTPUT_FILE", target.string()}}, 20'000);
  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(run.err, "error: cannot create XML_OUTPUT_FILE `" + target.string() +
                         "`: it is a FIFO\n");
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

TEST(OutputPaths, TwoSettingsNamingOneFileAreRefusedInOneLineNamingBoth) {
  struct Case {
    const char* label;
    std::vector<std::string> first;  // setting, path as given
    std::vector<std::string> second;
  };
  Scratch s;
  fs::create_directory(s / "sub");
  fs::create_directory_symlink("sub", s / "via");
  ASSERT_TRUE(platform::write_file(s / "sub" / "old.xml", "theirs\n"));
  const std::string dir = s.dir.string();
  const std::vector<Case> cases = {
      {"a new file by two paths", {"XML_OUTPUT_FILE", dir + "/new.xml"},
       {"TEST_PREMATURE_EXIT_FILE", dir + "/sub/../new.xml"}},
      {"an old file through a linked folder", {"--logfile", dir + "/sub/old.xml"},
       {"XML_OUTPUT_FILE", dir + "/via/old.xml"}},
      {"the log file and the premature-exit file", {"--logfile", dir + "/log"},
       {"TEST_PREMATURE_EXIT_FILE", dir + "/log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {std::string(kCommune)};
    Environment env;
    for (const auto* named : {&c.first, &c.second}) {
      if ((*named)[0] == "--logfile") {
        args.insert(args.end(), {"--logfile", (*named)[1]});
      } else {
        env.emplace_back((*named)[0], (*named)[1]);
      }
    }
    const ProgramRun run = run_program(FDI_PROGRAM, args, s.tmp.path(), env, 20'000);
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err, "error: " + c.first[0] + " `" + c.first[1] + "` and " + c.second[0] +
                           " `" + c.second[1] + "` name the same file; each needs a file of its own\n");
    EXPECT_FALSE(fs::exists(s / "new.xml"));
    EXPECT_FALSE(fs::exists(s / "log"));
    EXPECT_EQ(platform::read_file(s / "sub" / "old.xml").value(), "theirs\n");
  }
}

// The premature-exit file goes at the end only while it is the file the
// program made: one put in its place meanwhile stays.
TEST(OutputPaths, APrematureExitFileReplacedDuringTheRunIsNotRemoved) {
  Scratch s;
  const fs::path marker = s / "premature";
  // A listener scenario runs for a while: long enough to swap the file.
  std::thread swapper([&] {
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) usleep(10'000);
    // Made beside it first, so it is another file, not one that reuses the
    // removed file's number.
    ASSERT_TRUE(platform::write_file(s / "theirs", "theirs\n"));
    fs::rename(s / "theirs", marker);
  });
  const ProgramRun run = run_program(FDI_PROGRAM, {"scan_emits_file_drop_event"}, s.tmp.path(),
                                     {{"TEST_PREMATURE_EXIT_FILE", marker.string()}}, 30'000);
  swapper.join();
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(platform::read_file(marker).value(), "theirs\n");
}

// /dev/null survives every setting that names a file: those that only write
// write into it, the others refuse it.
TEST(OutputPaths, DevNullSurvivesEverySetting) {
  if (!is_root()) GTEST_SKIP() << "only root could lose /dev/null";
  struct stat before;
  ASSERT_EQ(lstat("/dev/null", &before), 0);
  Scratch s;
  struct Case {
    std::vector<std::string> args;
    Environment env;
    int code;
  };
  const std::string scenario(kCommune);
  const std::vector<Case> cases = {
      {{scenario, "--logfile", "/dev/null"}, {{"XML_OUTPUT_FILE", "/dev/null"}}, 0},
      {{scenario}, {{"TEST_PREMATURE_EXIT_FILE", "/dev/null"}}, 101},
      {{scenario}, {{"TEST_SHARD_STATUS_FILE", "/dev/null"}}, 101},
      {{scenario}, {{"E2E_KEEP_FAILED", "/dev/null"}}, 101},
      {{scenario}, {{"TEST_UNDECLARED_OUTPUTS_DIR", "/dev/null"}}, 101},
      {{scenario}, {{"TEST_TMPDIR", "/dev/null"}}, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front().first);
    const ProgramRun run = run_program(FDI_PROGRAM, c.args, s.tmp.path(), c.env, 30'000);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    struct stat after;
    ASSERT_EQ(lstat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// A small file system of its own, full but for `free` bytes; nothing when
// this process may not mount one.
class FullDisk {
 public:
  FullDisk(const fs::path& at, std::size_t free) : at_(at) {
    fs::create_directories(at_);
    if (mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=512k") != 0) return;
    mounted_ = true;
    const int fd = open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'x');
    while (fd >= 0 && write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
    // Room again for `free` bytes, a page at a time as tmpfs counts them.
    struct stat st;
    stat((at_ / "filler").c_str(), &st);
    truncate((at_ / "filler").c_str(), st.st_size - static_cast<off_t>(free));
    fs::create_directory(at_ / "keep");
  }
  ~FullDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path keep() const { return at_ / "keep"; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// Evidence on a full disk: the warning in place of the note, and no file of
// the folder under its own name that is empty or cut short.
TEST(FullDisk, EvidenceThatCouldNotBeWrittenIsNeverClaimed) {
  const std::string scenario(kCommune);
  for (const std::size_t free : {0u, 4096u, 16384u, 98304u}) {
    SCOPED_TRACE("free " + std::to_string(free));
    ScratchTmp tmp;
    FullDisk disk(tmp.path() / "disk", free);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
    const ProgramRun run = run_program(
        FDI_PROGRAM, {"--exact", scenario}, tmp.path(),
        {{"VELM_STANDIN_FAULT", "exit-2"}, {"E2E_KEEP_FAILED", disk.keep().string()}}, 30'000);
    EXPECT_EQ(run.code, 101);
    const fs::path folder = disk.keep() / scenario;
    if (run.err.starts_with("note: kept the evidence of ")) {
      // Everything fitted: then everything is there.
      EXPECT_EQ(run.err, "note: kept the evidence of " + scenario + " in " + folder.string() + "\n");
      EXPECT_FALSE(fs::exists(folder / "not-kept.txt"));
      for (const char* file : {"failure.txt", "invocation.json", "replay.sh", "stdout", "stderr"})
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    } else {
      EXPECT_EQ(run.err.rfind("warning: could not keep the evidence of " + scenario + ": ", 0), 0u)
          << run.err;
      EXPECT_NE(run.err.find("StorageFull"), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    for (const fs::path& file : files_in(folder)) {
      const std::string name = file.filename().string();
      if (name.ends_with(".partial") || name == "stdout" || name == "stderr") continue;
      const std::string text = platform::read_file(file).value();
      EXPECT_FALSE(text.empty()) << name;
      EXPECT_TRUE(text.ends_with("\n")) << name << " cut short";
    }
    EXPECT_FALSE(fs::exists(folder / "replay.sh.partial"));
  }
}

// The log file and the junit document on a full disk: the run fails saying
// so. /dev/full stands in for a full disk where no file system may be
// mounted.
TEST(FullDisk, TheLogFileAndTheJunitFileSayTheyCouldNotBeWritten) {
  ScratchTmp tmp;
  FullDisk disk(tmp.path() / "disk", 0);
  const fs::path log = disk.mounted() ? disk.keep() / "log" : fs::path("/dev/full");
  const fs::path xml = disk.mounted() ? disk.keep() / "x.xml" : fs::path("/dev/full");
  const std::string scenario(kCommune);
  ProgramRun run = run_program(FDI_PROGRAM, {scenario, "--logfile", log.string()}, tmp.path(), {},
                               30'000);
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.err.find("error: io error when writing the log file: Os { code: 28, kind: StorageFull"),
            std::string::npos)
      << run.err;
  run = run_program(FDI_PROGRAM, {scenario}, tmp.path(), {{"XML_OUTPUT_FILE", xml.string()}}, 30'000);
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.err.find("error: io error when writing XML_OUTPUT_FILE: Os { code: 28, kind: StorageFull"),
            std::string::npos)
      << run.err;
}

// Settings as given are made sound: a relative TEST_TMPDIR taken against
// the working directory, control characters in a value or a folder's name
// shown escaped on one line, and no scale that makes a limit nothing.
TEST(SettingsAsGiven, AreMadeSoundOrRefusedOnOneLine) {
  ScratchTmp tmp;
  const std::string scenario(kCommune);
  struct Case {
    Environment env;
    std::string err;
  };
  const std::vector<Case> refused = {
      {{{"E2E_REPEAT", "1\n"}},
       "error: E2E_REPEAT is `1\\n`, should be a decimal integer from 1 to 1000000\n"},
      {{{"E2E_PARTITION", "1/\x1b[2J"}},
       "error: E2E_PARTITION is `1/\\u{1b}[2J`, should be K/N, two decimal integers with 1 <= K "
       "<= N <= 1000000 (for example 2/3)\n"},
      {{{"E2E_TIMEOUT_SCALE", "0.00000000000000001"}},
       "error: E2E_TIMEOUT_SCALE is `0.00000000000000001`: it would make a 1 s limit less than "
       "1 ms; it should be at least 0.001\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.env.front().first);
    const ProgramRun run = run_program(FDI_PROGRAM, {scenario}, tmp.path(), c.env, 20'000);
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err, c.err);
  }

  // The homes go under TEST_TMPDIR as the working directory names it.
  fs::create_directories(tmp.path() / "work" / "rel");
  fixtures::Invocation invocation;
  invocation.program = FDI_PROGRAM;
  invocation.arguments = {scenario};
  invocation.working_directory = tmp.path() / "work";
  invocation.environment = {{"TMPDIR", (tmp.path() / "missing").string()}, {"TEST_TMPDIR", "rel"}};
  const auto relative = fixtures::run_captured_ms(invocation, 30'000, "could not start");
  EXPECT_EQ(relative.exit_code, 0) << relative.stdout_bytes.str() << relative.stderr_bytes.str();

  const fs::path keep = tmp.path() / "kept\nhere";
  const ProgramRun failed = run_program(FDI_PROGRAM, {"--exact", scenario}, tmp.path(),
                                        {{"VELM_STANDIN_FAULT", "exit-2"},
                                         {"E2E_KEEP_FAILED", keep.string()}},
                                        30'000);
  EXPECT_EQ(failed.err, "note: kept the evidence of " + scenario + " in " + tmp.path().string() +
                            "/kept\\nhere/" + scenario + "\n");
}

}  // namespace
}  // namespace fdi
