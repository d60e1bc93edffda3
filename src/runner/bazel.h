#pragma once

// The files Bazel's test runner asks a test program to write: the
// premature-exit marker (TEST_PREMATURE_EXIT_FILE: made at the start,
// removed at a normal end, so one left behind tells Bazel the program ended
// early) and the shard status file (TEST_SHARD_STATUS_FILE: touched to say
// the program shards itself). The junit document of XML_OUTPUT_FILE is a
// junit reporter beside the format's (report::MultiReporter).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output_file.h"
#include "platform/result.h"

namespace fdi::runner {

// A path given as UTF-8 text, as the environment hands it over.
std::filesystem::path path_from_text(std::string_view text);

// Creates the regular file at `path` when it is missing, else sets its
// modification time to now; anything but a regular file is refused.
platform::Status touch_file(const std::string& path);

// TEST_PREMATURE_EXIT_FILE: created by create(), where nothing may exist
// yet, and removed when this ends, unless an interruption has begun (see
// interrupted()) or the path no longer names the file created. An
// interruption or a crash ends the process without a normal end, so the file
// stays and tells Bazel the run did not end normally.
class PrematureExitMarker {
 public:
  PrematureExitMarker() = default;
  ~PrematureExitMarker();
  PrematureExitMarker(const PrematureExitMarker&) = delete;
  PrematureExitMarker& operator=(const PrematureExitMarker&) = delete;

  platform::Status create(const std::string& path);

 private:
  std::optional<std::string> path_;
  platform::FileIdentity made_;
};

}  // namespace fdi::runner
