#pragma once

// Builds one json report record with the report's own spacing:
// { "a": 1, "b": "x" } followed by a line break.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "report/encode.h"
#include "text/json.h"

namespace fdi::report::detail {

class JsonRecord {
 public:
  // Text values are encoded for `target`.
  explicit JsonRecord(text::Target target = text::Target::any) : target_(target) {}

  JsonRecord& text(std::string_view key, std::string_view value) {
    begin(key);
    text::append_json_string(out_, value, target_);
    return *this;
  }
  template <std::same_as<text::SharedText> Shared>
  JsonRecord& text(std::string_view key, const Shared& value) {
    begin(key);
    text::append_json_string(out_, value, target_);
    return *this;
  }
  JsonRecord& number(std::string_view key, std::uint64_t value) {
    begin(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  JsonRecord& boolean(std::string_view key, bool value) {
    begin(key);
    out_.append(value ? "true" : "false");
    return *this;
  }
  JsonRecord& seconds(std::string_view key, std::chrono::nanoseconds value) {
    begin(key);
    append_seconds(out_, value);
    return *this;
  }
  // Each try as {"message": "...", "output": "..."}, in a list.
  template <class Tries>
  JsonRecord& tries(std::string_view key, const Tries& tries) {
    begin(key);
    out_.push_back('[');
    bool first = true;
    for (const auto& attempt : tries) {
      out_.append(first ? "{" : ", {");
      first = false;
      text::append_json_string(out_, "message");
      out_.append(": ");
      text::append_json_string(out_, attempt.message, target_);
      out_.append(", ");
      text::append_json_string(out_, "output");
      out_.append(": ");
      text::append_json_string(out_, attempt.captured, target_);
      out_.push_back('}');
    }
    out_.push_back(']');
    return *this;
  }
  // The finished record; the builder is spent afterwards.
  std::string finish() {
    out_.append(" }\n");
    return std::move(out_);
  }

 private:
  void begin(std::string_view key) {
    out_.append(out_.empty() ? "{ " : ", ");
    text::append_json_string(out_, key);
    out_.append(": ");
  }

  text::Target target_;
  std::string out_;
};

}  // namespace fdi::report::detail
