// The status channel carries text lines: a message may hold several lines or
// part of one, and "\r\n" ends a line as "\n" does.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "rtc/datachannel/message_stream.h"

namespace quillon {

// The longest line, its end of line included.
inline constexpr size_t kMaxStatusLine = 65536;

// Reads st until it ends or fails, a line is too long, or onLine returns
// false, calling onLine with each line (without its end of line). An
// unterminated last line is passed on when the stream ends.
void readStatusLines(rtc::MessageStream& st, const std::function<bool(std::string_view)>& onLine);

}  // namespace quillon
