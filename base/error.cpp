/*
 * Supplies the two private record kinds behind newError and errorf: plain text, or text plus a
 * cause that unwrap() exposes for is() and as() to follow.
 */
#include "base/error.h"

namespace quillon {
namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorBase {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  const Error* unwrap() const override { return &cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error newError(std::string text) {
  return makeError<TextError>(std::move(text));
}

bool is(const Error& err, const Error& target) {
  // A null target matches only a null err; otherwise each record in the chain is compared by
  // identity.
  if (!target) return !err;
  for (const Error* e = &err; e && *e; e = e->get()->unwrap()) {
    if (*e == target) return true;
  }
  return false;
}

namespace detail {
Error wrapText(std::string text, Error cause) {
  // Without a cause the result is a plain text error.
  if (!cause) return newError(std::move(text));
  return makeError<WrapError>(std::move(text), std::move(cause));
}
}  // namespace detail

}  // namespace quillon
