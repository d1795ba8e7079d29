#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace fenno {

// An error value: its whole message text and, when it wraps another error,
// that cause. A default-constructed Error means "no error", so operations
// return Error the way they would return nothing-or-an-error.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  const std::string& message() const;
  // The wrapped cause, or a no-error value.
  Error cause() const;
  // True when this error or one of its causes is `target` (same instance).
  bool is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;

  friend Error makeError(std::string message);
  friend Error wrapError(std::string_view prefix, const Error& cause, std::string_view suffix);
};

// A new error with the given message.
Error makeError(std::string message);
// Wraps `cause`: the message is prefix + cause's message + suffix, as a
// "prefix: %w" format composes it. Wrapping a no-error value gives no error.
Error wrapError(std::string_view prefix, const Error& cause, std::string_view suffix = {});

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error, or a no-error value when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace fenno
