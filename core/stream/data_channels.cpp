// Sorting the data channels a session is given: the status channel and the
// stream channels.
#include "core/session/session.h"

namespace quillon {

void session::handleDataChannel(const std::shared_ptr<rtc::DataChannel>& dc) {
  if (ctx.isDone()) return;
  if (dc->label() == "status") {
    openStatusChannel(dc);
    return;
  }
  if (cfg->Mode != "host" || !dc->label().starts_with("stream-")) return;
  std::weak_ptr<session> weak = shared_from_this();
  dc->onOpen([weak, dc] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<rtc::MessageStream> stream;
    if (Error err = dc->detach(&stream)) {
      s->app->debug("Failed to detach data channel '{}': {}", dc->label(), err);
      dc->close();
      return;
    }
    if (!s->spawn([s, stream, dc] { s->serveStream(stream, dc); })) stream->close();
  });
}

}  // namespace quillon
