// Error values shared by every package of dpx_ztr.
//
// Failures are returned, never thrown across a component boundary. An Error is
// a cheap, immutable value: either empty (success) or a message with the
// errors it wraps. A fixed error value made once with New() has an identity,
// and Is() recognises it through any depth of wrapping, also inside joined
// errors.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dpx::errors {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message, or "" for the empty error.
  const std::string& Message() const;

  // True when this error is `target` (same identity) or wraps it anywhere.
  bool Is(const Error& target) const;

  // The errors this one wraps directly (empty for a fixed value).
  std::vector<Error> Unwrap() const;

  // Identity comparison: two errors are the same only if one was copied from
  // the other.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error Compose(std::string message, std::vector<Error> wrapped);
  friend Error Join(const std::vector<Error>& errs);
};

// A new error value with its own identity; used for fixed (sentinel) errors
// and for leaf failures.
Error New(std::string message);

// An error with the given message that wraps the given errors (empty ones are
// ignored). The message is taken as it stands.
Error Compose(std::string message, std::vector<Error> wrapped);

// The "%w: %w" shape: a fixed error value first, the cause second. Both are
// recognised by Is(). An empty cause gives `outer` itself.
Error Wrap(const Error& outer, const Error& cause);

// "<context>: <cause>", wrapping the cause. An empty cause gives the empty error.
Error Annotate(std::string_view context, const Error& cause);

// Joins several errors into one whose message lists them separated by line
// breaks; empty errors are skipped. No error at all gives the empty error.
Error Join(const std::vector<Error>& errs);

// fmt-style formatting into a leaf error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace dpx::errors

template <>
struct fmt::formatter<dpx::errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const dpx::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>",
                                                    ctx);
  }
};
