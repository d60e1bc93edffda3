#pragma once

// What the end-to-end tests share: a private temporary directory, a run of a
// built program from outside, and the failure text of its one report.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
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
// the "panicked at" line and the backtrace note. Only the head line goes
// through a regex: std::regex recurses once a character, and a text of a few
// KiB overflows a Windows thread's stack.
inline std::optional<std::string> failure_text(const std::string& out) {
  static const std::regex head(
      R"(thread '[^']*' \(\d+\) panicked at src[/\\]scenarios[/\\]file_drop_integration\.cpp:\d+:\d+:)");
  constexpr std::string_view kEnd = "\nnote: run with `E2E_BACKTRACE=1`";
  for (std::size_t at = out.find("\nthread '"); at != std::string::npos;
       at = out.find("\nthread '", at + 1)) {
    const std::size_t line_end = out.find('\n', at + 1);
    if (line_end == std::string::npos) break;
    if (!std::regex_match(out.begin() + static_cast<std::ptrdiff_t>(at + 1),
                          out.begin() + static_cast<std::ptrdiff_t>(line_end), head)) {
      continue;
    }
    const std::size_t end = out.find(kEnd, line_end + 1);
    if (end == std::string::npos) return std::nullopt;
    return out.substr(line_end + 1, end - line_end - 1);
  }
  return std::nullopt;
}

}  // namespace fdi::e2e
