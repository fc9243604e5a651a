// The event loop that runs the stack's socket I/O and timers: one asio
// io_context on a task of its own, shared by every agent and mux of the
// process and alive until the process ends.
#pragma once

#include <asio/io_context.hpp>

namespace quillon::rtc {

asio::io_context& eventLoop();

}  // namespace quillon::rtc
