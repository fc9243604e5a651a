#include "base/error.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

const Error errRefused = newError("refused");

// A typed error with a field, found by kind.
class StatusError final : public ErrorBase {
 public:
  explicit StatusError(int code) : code(code) {}
  std::string message() const override { return fmt::format("unexpected status {}", code); }
  int code;
};

// A typed error that itself wraps a fixed error, so identity tests for that
// error succeed on it.
class RefusedError final : public ErrorBase {
 public:
  RefusedError(int status, std::string reason) : status(status), reason(std::move(reason)) {}
  std::string message() const override {
    return fmt::format("refused (HTTP {}): {}", status, reason);
  }
  const Error* unwrap() const override { return &errRefused; }
  int status;
  std::string reason;
};

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.message(), "<nil>");
  EXPECT_EQ(fmt::format("[{}]", nil), "[<nil>]");
  EXPECT_TRUE(is(nil, Error()));
  EXPECT_FALSE(is(nil, errRefused));
  EXPECT_FALSE(is(errRefused, Error()));

  Error same = newError("refused");
  EXPECT_TRUE(same);
  EXPECT_EQ(same.message(), errRefused.message());
  EXPECT_FALSE(same == errRefused) << "errors compare by identity, not text";
  EXPECT_FALSE(is(same, errRefused));
  Error copy = errRefused;
  EXPECT_TRUE(copy == errRefused);
  EXPECT_TRUE(is(copy, errRefused));
}

TEST(Error, ErrorfWrapsTheFirstErrorArgument) {
  Error l1 = errorf("dial {}: {}", "10.0.0.1:80", errRefused);
  Error l2 = errorf("attempt {}: {}", 3, l1);
  Error l3 = errorf("send failed: {}", l2);
  EXPECT_EQ(l3.message(), "send failed: attempt 3: dial 10.0.0.1:80: refused");
  EXPECT_EQ(fmt::format("{}", l3), l3.message());
  for (const Error& e : {l1, l2, l3}) EXPECT_TRUE(is(e, errRefused)) << e.message();
  EXPECT_TRUE(is(l3, l1));
  EXPECT_TRUE(is(l3, l3));
  EXPECT_FALSE(is(l1, l3)) << "a cause does not contain its wrappers";

  // The first Error is the cause wherever it stands; a second one is text only.
  Error other = newError("other");
  Error two = errorf("{} then {} ({})", errRefused, other, 7);
  EXPECT_EQ(two.message(), "refused then other (7)");
  EXPECT_TRUE(is(two, errRefused));
  EXPECT_FALSE(is(two, other));
  Error late = errorf("code {}: {}", 5, other);
  EXPECT_TRUE(is(late, other));

  // Without an Error argument the result is plain text.
  Error plain = errorf("bad port {}", 70000);
  EXPECT_EQ(plain.message(), "bad port 70000");
  EXPECT_FALSE(is(plain, errRefused));

  // A nil Error argument wraps nothing.
  Error nilWrapped = errorf("nothing: {}", Error());
  EXPECT_EQ(nilWrapped.message(), "nothing: <nil>");
  EXPECT_FALSE(is(nilWrapped, errRefused));
}

TEST(Error, TypedErrorsAreFoundByKindThroughWraps) {
  Error status = makeError<StatusError>(503);
  Error wrapped = errorf("poll: {}", errorf("receive: {}", status));
  const StatusError* found = as<StatusError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 503);
  EXPECT_EQ(wrapped.message(), "poll: receive: unexpected status 503");
  EXPECT_EQ(as<RefusedError>(wrapped), nullptr);
  EXPECT_EQ(as<StatusError>(Error()), nullptr);
  EXPECT_EQ(as<StatusError>(errRefused), nullptr);

  // The outermost of two records of a kind is found.
  Error outer = errorf("{}", makeError<StatusError>(401));
  Error both = errorf("{} after {}", outer, status);
  ASSERT_NE(as<StatusError>(both), nullptr);
  EXPECT_EQ(as<StatusError>(both)->code, 401);

  // A typed error that wraps a fixed one answers for both.
  Error refused = errorf("send: {}", makeError<RefusedError>(403, "bad token"));
  EXPECT_TRUE(is(refused, errRefused));
  ASSERT_NE(as<RefusedError>(refused), nullptr);
  EXPECT_EQ(as<RefusedError>(refused)->status, 403);
  EXPECT_EQ(refused.message(), "send: refused (HTTP 403): bad token");
}

}  // namespace
}  // namespace quillon
