/*
 * Names the drop files of an agent, warns about refused ones, and turns times and paths into text.
 */
#include "drops.h"

#include <cstdio>

#include <fmt/format.h>

#include "os.h"

namespace fdi::standin {

std::string_view kind_name(DropKind kind) {
  return kind == DropKind::commune ? "commune" : "signoff";
}

DropFolder::DropFolder(std::string work_dir, std::string agent)
    : folder_(std::move(work_dir) + "/.claude"), agent_(std::move(agent)) {}

std::string DropFolder::file_name(DropKind kind) const {
  return fmt::format("{}-{}.md", agent_, kind_name(kind));
}

void DropFolder::refuse(const std::string& path, std::string_view why) {
  // insert reports whether the path is new, so meeting the same file again on a later read stays
  // quiet.
  if (refused_.insert(path).second) {
    std::fprintf(stderr, "velm: warning: ignoring %s: %.*s\n", path.c_str(),
                 static_cast<int>(why.size()), why.data());
  }
}

std::string rfc3339_utc(const timespec& time) {
  const std::tm parts = os::utc_time(time.tv_sec);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::string parent_path(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // A name without a slash lies in the current folder, and "/a" gives "/", not an empty path.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace fdi::standin
