// Error values.
//
// An Error is a cheap, copyable handle; a default-constructed one means "no
// error". Three kinds are used throughout the code base:
//
//   * fixed errors, made once with newError() and compared by identity with
//     is(), which sees through any wrapping;
//   * wrapped errors, made with errorf(): the message is formatted with fmt and
//     the first Error argument becomes the cause that is() and as() follow;
//   * typed errors: a class derived from ErrorBase that carries fields (a
//     status code, a Retry-After value), found in a chain by kind with as<T>().
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace quillon {

class Error;

// The common base of every error record.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string message() const = 0;
  // The wrapped cause, or a null Error.
  virtual const Error* unwrap() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The message, or "<nil>" for no error.
  std::string message() const { return impl_ ? impl_->message() : "<nil>"; }
  const ErrorBase* get() const { return impl_.get(); }

  // Identity, not text: two errors are the same only if they are the same record.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A fixed error with the given text.
Error newError(std::string text);

// Builds a typed error record of class T.
template <class T, class... A>
Error makeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// True when target appears anywhere in err's chain of causes.
bool is(const Error& err, const Error& target);

// The first record of class T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->get()->unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e->get())) return t;
  }
  return nullptr;
}

namespace detail {
Error wrapText(std::string text, Error cause);

template <class... A>
Error firstError(const A&... args) {
  Error found;
  [[maybe_unused]] auto pick = [&found](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
      if (!found) found = a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// Formats a message with fmt; the first Error among the arguments is kept as
// the cause (the "%w" of the message). Without an Error argument the result is
// a plain error with that text.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  Error cause = detail::firstError(args...);
  return detail::wrapText(fmt::format(f, std::forward<A>(args)...), std::move(cause));
}

}  // namespace quillon

template <>
struct fmt::formatter<quillon::Error> : fmt::formatter<std::string> {
  auto format(const quillon::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
