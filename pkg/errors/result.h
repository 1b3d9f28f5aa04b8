// Result<T>: a value or an error, for operations that produce something.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "pkg/errors/error.h"

namespace dpx::errors {

template <typename T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit so that a function can simply return either a value or an
  // error.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    assert(err_ && "a Result made from an error needs a non-empty error");
  }

  // The error alone decides. An empty one would read as success with no value behind it, which is
  // why the constructor above asserts against it.
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  // Check ok() first: with NDEBUG the assert vanishes, and reading an empty optional is undefined.
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace dpx::errors
