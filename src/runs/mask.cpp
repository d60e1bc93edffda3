/*
 * Replaces the parts of a failure message that differ between runs with placeholders, scanning by
 * hand. A text passes first through mask_homes, which cuts out sandbox paths, then through
 * mask_words, which walks the rest once and tries identifiers, times, addresses and plain numbers
 * in that order. The matchers for folders, identifiers and times return the end of their match,
 * and 0 can mean none because no match ends there. failure_key puts only the first line through
 * this. No state is kept between calls.
 */
#include "runs/mask.h"

#include <array>

#include "text/utf8.h"

namespace fdi::runs {
namespace {

// Plain ASCII comparisons, free of the locale and defined for negative `char` values, which the
// <cctype> functions are not.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool word(char c) { return digit(c) || alpha(c) || c == '_'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool separator(char c) { return c == '/' || c == '\\'; }

// Characters that end a path as messages quote one: before it and after it.
bool path_edge(char c) {
  // A colon is not an edge, so a drive letter goes with its path: `C:\Temp\.tmpAb12Cd\x` becomes
  // `<home>\x`.
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' ||
         c == '[' || c == ']' || c == '=' || c == '<' || c == '>' || c == ',' || c == ';';
}

std::size_t digits_from(std::string_view s, std::size_t at) {
  while (at < s.size() && digit(s[at])) ++at;
  return at;
}

// The end of a sandbox home's folder `.tmpXXXXXX` starting at `at` (just
// after a separator), or 0 when there is none.
std::size_t home_folder_end(std::string_view s, std::size_t at) {
  if (s.substr(at, 4) != ".tmp") return 0;
  std::size_t end = at + 4;
  while (end < s.size() && end - at < 10 && (digit(s[end]) || alpha(s[end]))) ++end;
  // Exactly six letters or digits must follow ".tmp"; a seventh word character makes it some other
  // name.
  if (end - at != 10 || (end < s.size() && word(s[end]))) return 0;
  return end;
}

std::string mask_homes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!separator(s[i - 1])) continue;
    const std::size_t end = home_folder_end(s, i);
    if (end == 0) continue;
    // Back to where the path began; what is already out stays out.
    std::size_t start = i - 1;
    while (start > copied && !path_edge(s[start - 1])) --start;
    out.append(s.substr(copied, start - copied));
    out += "<home>";
    // `copied` is how much of the input is dealt with; the walk back to a path's start stops
    // there, so nothing is written twice.
    copied = end;
    i = end;
  }
  out.append(s.substr(copied));
  return out;
}

// The end of an agent identifier `<word>-<digits>-<ten digits or more>` at
// `at`, or 0.
std::size_t agent_end(std::string_view s, std::size_t at) {
  std::size_t i = at;
  if (i >= s.size() || !alpha(s[i])) return 0;
  while (i < s.size() && word(s[i])) ++i;
  if (i >= s.size() || s[i] != '-') return 0;
  const std::size_t pid_end = digits_from(s, i + 1);
  if (pid_end == i + 1 || pid_end >= s.size() || s[pid_end] != '-') return 0;
  const std::size_t ns_end = digits_from(s, pid_end + 1);
  // Fewer than ten digits at the end make it an ordinary hyphenated name.
  if (ns_end - (pid_end + 1) < 10 || (ns_end < s.size() && word(s[ns_end]))) return 0;
  return ns_end;
}

// The end of `YYYY-MM-DD[T ]HH:MM:SS[.f][Z]` or `HH:MM:SS[.f]` at `at`, or 0.
std::size_t time_end(std::string_view s, std::size_t at) {
  // In a pattern, 9 stands for any digit, T for a T or a space, and the rest for itself. Ranges
  // are not checked.
  auto shape = [&](std::size_t from, std::string_view pattern) -> std::size_t {
    if (from + pattern.size() > s.size()) return 0;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      const char c = s[from + k];
      if (pattern[k] == '9' ? !digit(c) : pattern[k] == 'T' ? (c != 'T' && c != ' ') : c != pattern[k])
        return 0;
    }
    return from + pattern.size();
  };
  std::size_t end = shape(at, "9999-99-99T99:99:99");
  if (end == 0) end = shape(at, "99:99:99");
  if (end == 0) return 0;
  // The dot is taken only with a digit after it, so one that ends a sentence stays.
  if (end + 1 < s.size() && s[end] == '.' && digit(s[end + 1])) end = digits_from(s, end + 1);
  if (end < s.size() && s[end] == 'Z') ++end;
  return end;
}

constexpr auto kUnits = std::to_array<std::string_view>(
    {"bytes", "byte", "ms", "us", "\xC2\xB5s", "ns", "s", "KiB", "MiB", "GiB", "B"});
constexpr auto kCountWords = std::to_array<std::string_view>({"pid", "process", "byte", "offset"});

// Whether the number ending at `end` is followed by a unit of time or size.
bool unit_follows(std::string_view s, std::size_t end) {
  if (end < s.size() && s[end] == ' ') ++end;
  for (const std::string_view unit : kUnits)
    if (s.substr(end, unit.size()) == unit &&
        (end + unit.size() == s.size() || !word(s[end + unit.size()])))
      return true;
  return false;
}

// Whether the number starting at `at` follows one of the words that count.
bool count_word_before(std::string_view s, std::size_t at) {
  if (at < 2 || s[at - 1] != ' ') return false;
  for (const std::string_view w : kCountWords)
    if (at - 1 >= w.size() && s.substr(at - 1 - w.size(), w.size()) == w &&
        (at - 1 == w.size() || !word(s[at - 2 - w.size()])))
      return true;
  return false;
}

std::string mask_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // A hyphen or dot before `i` also bars a start, so no match begins inside a longer name:
    // "a-b-12-1234567890" becomes "a-b-12-<n>", not "a-<agent>".
    const bool boundary = i == 0 || !(word(s[i - 1]) || s[i - 1] == '-' || s[i - 1] == '.');
    if (boundary) {
      if (const std::size_t end = agent_end(s, i)) {
        out += "<agent>";
        i = end;
        continue;
      }
      if (const std::size_t end = time_end(s, i)) {
        out += "<time>";
        i = end;
        continue;
      }
      if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        std::size_t end = i + 2;
        while (end < s.size() && hex(s[end])) ++end;
        // At least four hex digits after the prefix, so a short code such as 0x1F still tells
        // failures apart.
        if (end - i >= 6 && (end == s.size() || !word(s[end]))) {
          out += "<n>";
          i = end;
          continue;
        }
      }
    }
    if (!digit(s[i]) || (i > 0 && word(s[i - 1]))) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t end = digits_from(s, i);
    const std::size_t whole = end - i;
    if (end + 1 < s.size() && s[end] == '.' && digit(s[end + 1])) end = digits_from(s, end + 1);
    // Only digits before the point count towards the ten. The unit itself stays: "0.25 s" becomes
    // "<n> s", while "code 3" is kept.
    if (whole >= 10 || unit_follows(s, end) || count_word_before(s, i)) {
      out += "<n>";
    } else {
      out.append(s.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace

// Homes go first: a `<n>` put into a path earlier would end the walk back at its ">" and leave
// half the path standing.
std::string mask_varying(std::string_view text) { return mask_words(mask_homes(text)); }

std::string failure_key(std::string_view text, std::size_t limit) {
  const std::size_t line_end = text.find('\n');
  std::string_view line = text.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string key = mask_varying(line);
  if (key.size() <= limit) return key;
  // The cut comes after masking, so the length of a masked value cannot shift it. The dots come on
  // top of `limit`.
  key.resize(text::character_start(key, limit));
  return key + "...";
}

}  // namespace fdi::runs
