// The client's side of a stream channel: open it for an accepted connection.
#include "base/select.h"
#include "base/text.h"
#include "core/session/session.h"

namespace quillon {

// The label "stream-" plus the client's remote address is what the host side requires before
// serving a channel. Ordered delivery defaults to true. A retransmit limit takes precedence, so a
// packet lifetime is applied only when no limit is set. Every path except success closes the new
// channel. Both the detached stream and the channel are returned so that bridge can track the
// channel.
Error session::openStream(const Context& octx, const net::TcpConn& conn, Duration timeout,
                          std::shared_ptr<rtc::MessageStream>* stream,
                          std::shared_ptr<rtc::DataChannel>* out) {
  if (ctx.isDone()) return errorf("session closed: {}", ctx.err());
  std::string label = "stream-" + conn.remoteAddr();
  rtc::DataChannelInit init;
  init.ordered = app->DatachannelOrdered.value_or(true);
  if (app->DatachannelMaxRetransmits) {
    init.maxRetransmits = app->DatachannelMaxRetransmits;
  } else if (app->DatachannelMaxPacketLifeTime) {
    init.maxPacketLifeTime = app->DatachannelMaxPacketLifeTime;
  }
  std::shared_ptr<rtc::DataChannel> dc;
  if (Error err = pc->createDataChannel(label, init, &dc)) {
    return errorf("failed to create data channel: {}", err);
  }
  Event opened;
  dc->onOpen([opened]() mutable { opened.fire(); });

  Timer timer(timeout);
  switch (select(opened, octx, ctx, timer)) {
    case 0:
      if (Error err = dc->detach(stream)) {
        dc->close();
        return errorf("detach failed on data channel {}: {}", quote(label), err);
      }
      *out = dc;
      return {};
    case 1:
      dc->close();
      return octx.err();
    case 2:
      dc->close();
      return errorf("session closed: {}", cause());
    default:
      dc->close();
      return errorf("timeout ({}) opening data channel for {}", formatDuration(timeout),
                    conn.remoteAddr());
  }
}

}  // namespace quillon
