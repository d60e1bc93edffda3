#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace fdi::platform {

// A value or an Error. Small on purpose: the program only needs to ask which
// one it holds and take it. Taking the value of an error, or the error of a
// value, is a fault of the caller's (asserted in debug builds).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of a step that yields nothing on success; ok_status() is the
// success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace fdi::platform
