#pragma once

#include <optional>
#include <string>
#include <utility>

namespace fdi::standin {

// The outcome of a step that can fail: empty on success, else the message
// that follows "velm: error: " on standard error.
class Status {
 public:
  Status() = default;
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !message_; }
  const std::string& message() const { return *message_; }

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

// A value, or the Status that explains why there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status failure) : failure_(std::move(failure)) {}

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const Status& status() const { return failure_; }

 private:
  std::optional<T> value_;
  Status failure_;
};

}  // namespace fdi::standin
