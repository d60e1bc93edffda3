/*
 * Compares the targets that output paths lead to, not their spelling, so two settings written
 * differently can still clash, and words that clash and the reason of a refusal.
 */
#include "runner/output_paths.h"

#include <fmt/format.h>

#include <vector>

#include "platform/fs.h"
#include "platform/output_file.h"
#include "suite/render.h"

namespace fdi::runner {

std::optional<std::string> named_twice(std::span<const NamedOutput> outputs) {
  std::vector<platform::OutputTarget> targets;
  targets.reserve(outputs.size());
  for (const NamedOutput& output : outputs) {
    targets.push_back(platform::output_target(platform::path_from_text(output.path)));
    // Only earlier targets are compared, so each pair is met once, and the message names the
    // earlier output first.
    for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
      if (!platform::same_target(targets[i], targets.back())) continue;
      return fmt::format("{} `{}` and {} `{}` name the same file; each needs a file of its own",
                         outputs[i].setting, suite::one_line(outputs[i].path), output.setting,
                         suite::one_line(output.path));
    }
  }
  return std::nullopt;
}

std::string refusal_reason(const platform::Error& error) {
  return error.is_os() ? suite::diagnostic(error) : error.message;
}

}  // namespace fdi::runner
