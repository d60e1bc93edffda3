#pragma once

// What the end-to-end tests share: a private temporary directory, a run of a
// built program from outside, and the failure text of its one report.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/invocation.h"
#include "platform/fs.h"
#include "scratch_dir.h"

namespace fdi::e2e {

namespace fs = std::filesystem;

using ScratchTmp = test_support::ScratchDir;

struct ProgramRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `program` to its end (at most `limit_ms`) with `tmp` as its temporary
// directory (TMPDIR on POSIX, TMP on Windows) and `env` applied over the
// inherited environment.
inline ProgramRun run_program(const fs::path& program, std::vector<std::string> args,
                              const fs::path& tmp, Environment env = {},
                              unsigned limit_ms = 60'000) {
  fixtures::Invocation invocation;
  invocation.program = program;
  invocation.arguments = std::move(args);
  invocation.environment = {{"TMPDIR", platform::path_text(tmp)},
                            {"TMP", platform::path_text(tmp)}};
  for (auto& entry : env) invocation.environment.push_back(std::move(entry));
  const auto run = fixtures::run_captured_ms(invocation, limit_ms, "test program failed to spawn");
  return {run.exit_code, run.stdout_bytes.str(), run.stderr_bytes.str()};
}

// The failure text of the one report in a run's output: what stands between
// the "panicked at" line and the backtrace note.
inline std::optional<std::string> failure_text(const std::string& out) {
  static const std::regex report(
      R"(\nthread '[^']*' \(\d+\) panicked at src[/\\]scenarios[/\\]file_drop_integration\.cpp:\d+:\d+:\n([\s\S]*?)\nnote: run with `E2E_BACKTRACE=1`)");
  std::smatch match;
  if (!std::regex_search(out, match, report)) return std::nullopt;
  return match[1].str();
}

}  // namespace fdi::e2e
