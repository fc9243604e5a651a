// Copying between a TCP connection and its stream channel, both ways, until
// either end is over; the counters of the session, the pair and the process.
#include <memory>

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"
#include "base/text.h"
#include "core/session/session.h"

namespace quillon {
namespace {

constexpr size_t kReadSize = 16384;  // one TCP read becomes one message
constexpr size_t kCopySize = 32768;  // at least one whole message

// The SCTP abort cause the peer's stack reports when it aborts the association.
bool isPeerAbort(const Error& err) {
  return err && err.message().find("User Initiated Abort") != std::string::npos;
}

// Ends that are the normal end of a stream, not a fault.
bool cleanEnd(const Error& err) {
  return !err || is(err, rtc::errEOF) || is(err, net::errEOF) || is(err, rtc::errClosedPipe) ||
         is(err, net::errClosed) || isPeerAbort(err);
}

bool timedOut(const Error& err) {
  return is(err, net::errTimeout) || is(err, rtc::errTimeout);
}

// TCP -> channel: each read is sent as one message; the idle clock restarts
// before every read and every write.
Error copyToChannel(session& s, net::TcpConn& conn, rtc::MessageStream& stream, Duration idle) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadSize]);
  for (;;) {
    conn.setReadDeadline(deadlineAfter(idle));
    auto [n, err] = conn.read({buf.get(), kReadSize});
    if (err) return err;
    stream.setWriteDeadline(deadlineAfter(idle));
    if (Error werr = stream.write({buf.get(), n})) return werr;
    s.bytesOut.fetch_add(n);
    s.app->bytesOut.fetch_add(n);
    addOut(s.pairSt.get(), static_cast<int64_t>(n));
  }
}

// Channel -> TCP, counting what arrives as received by the session.
Error copyToConn(session& s, rtc::MessageStream& stream, net::TcpConn& conn) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopySize]);
  for (;;) {
    auto [n, err] = stream.read({buf.get(), kCopySize});
    if (n > 0) {
      s.noteRx(n);
      if (Error werr = conn.write({buf.get(), n}).err) return werr;
    }
    if (is(err, rtc::errEOF)) return {};
    if (err) return err;
  }
}

}  // namespace

void session::addStream(int64_t delta) {
  std::lock_guard lk(countLiveConnectionLock);
  countLiveConnection += delta;
}

std::function<void()> session::trackStream(const std::shared_ptr<rtc::DataChannel>& dc) {
  if (!dc) return [] {};
  {
    std::lock_guard lk(dcMu);
    streamDCs.insert(dc);
  }
  return [this, dc] {
    std::lock_guard lk(dcMu);
    streamDCs.erase(dc);
  };
}

void session::bridge(std::shared_ptr<rtc::MessageStream> stream, std::shared_ptr<net::TcpConn> conn,
                     std::shared_ptr<rtc::DataChannel> dc) {
  const std::string& addr = conn->remoteAddr();
  auto untrack = trackStream(dc);
  streamsTotal.fetch_add(1);
  streamOpened(pairSt.get());
  Duration idle = std::chrono::seconds(app->DatachannelIdleTimeout.value_or(600));
  addStream(1);

  Chan<Error> errs(2);
  WaitGroup copies;
  auto self = shared_from_this();
  quillon::spawn(copies, [self, conn, stream, idle, errs]() mutable {
    errs.trySend(copyToChannel(*self, *conn, *stream, idle));
  });
  quillon::spawn(copies, [self, conn, stream, errs]() mutable {
    errs.trySend(copyToConn(*self, *stream, *conn));
  });

  std::optional<Error> result;
  if (select(recvInto(errs, result), ctx) == 1) {
    app->debug("Bridge for {} terminated by context.", addr);
  } else if (cleanEnd(*result)) {
    app->debug("Bridge for {} closed cleanly. {}", addr, *result);
  } else if (timedOut(*result)) {
    app->log("Connection {} closed due to idle timeout ({}).", addr, formatDuration(idle));
  } else {
    app->warn("Bridge error for {}: {}", addr, *result);
  }

  addStream(-1);
  logConnection();
  streamClosed(pairSt.get());
  untrack();
  conn->close();
  stream->close();
  copies.wait();
}

}  // namespace quillon
