// The host's side of a stream channel: dial the target and bridge.
#include "core/session/session.h"

namespace quillon {
namespace {
constexpr Duration kDialTimeout = 10s;
}

void session::serveStream(std::shared_ptr<rtc::MessageStream> stream,
                          std::shared_ptr<rtc::DataChannel> dc) {
  if (cfg->TargetTCPAddr == "proxy") {
    // The proxy target reads a proxy request from the stream; a launch with
    // such a target is refused in this build, so nothing arrives here.
    stream->close();
    return;
  }
  std::shared_ptr<net::TcpConn> conn;
  if (Error err = net::TcpConn::dial(ctx, cfg->TargetTCPAddr, kDialTimeout, &conn)) {
    if (!ctx.isDone()) app->warn("Failed to dial TCP target '{}': {}", cfg->TargetTCPAddr, err);
    stream->close();
    return;
  }
  bridge(std::move(stream), std::move(conn), std::move(dc));
}

}  // namespace quillon
