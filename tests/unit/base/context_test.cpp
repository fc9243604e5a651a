#include "base/context.h"

#include <gtest/gtest.h>

#include "base/select.h"

namespace quillon {
namespace {

TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = withCancel(Context::background());
  auto child = withCancel(parent);
  EXPECT_FALSE(child.ctx.isDone());
  auto why = newError("why");
  cancel(why);
  EXPECT_TRUE(child.ctx.done().waitFor(1s));
  EXPECT_TRUE(is(child.ctx.err(), errCanceled));
  EXPECT_TRUE(is(child.ctx.cause(), why));
}

}  // namespace
}  // namespace quillon
