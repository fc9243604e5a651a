#include "net/send_batch.h"

#include <netinet/udp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quillon::net {
namespace {

// Datagrams and bytes held at most before they go out, batch or not.
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxQueuedBytes = 256 << 10;

struct Queued {
  int fd;
  sockaddr_storage to;
  socklen_t toLen;
  size_t offset;
  size_t size;
};

// Datagrams one segmented send may carry (the kernel's limits).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// Cleared for the process when the kernel refuses a segmented send.
std::atomic<bool> segmentation{true};

bool sameAddress(const Queued& a, const Queued& b) {
  return a.toLen == b.toLen && std::memcmp(&a.to, &b.to, a.toLen) == 0;
}

struct Batch {
  int depth = 0;
  std::vector<Queued> queued;
  std::vector<uint8_t> bytes;

  // One message of a sendmmsg call: the datagrams [first, end) of the
  // queue, cut up by the kernel when there are several.
  struct Message {
    size_t first;
    size_t end;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<Message> messages;
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovs;

  // Sends the queued datagrams, one sendmmsg per run of the same socket. A
  // datagram the kernel refuses is dropped, as a lone sendto would drop it.
  void flush() {
    for (size_t i = 0; i < queued.size();) {
      size_t end = i;
      while (end < queued.size() && queued[end].fd == queued[i].fd) end++;
      sendRun(i, end);
      i = end;
    }
    queued.clear();
    bytes.clear();
  }

  // Where the datagrams from i on stop fitting one segmented send: one
  // address, all the size of the first but the last, which may be shorter.
  size_t segmentEnd(size_t i, size_t end) const {
    if (!segmentation.load(std::memory_order_relaxed)) return i + 1;
    size_t size = queued[i].size, total = size, j = i + 1;
    while (j < end && j - i < kMaxSegments && queued[j - 1].size == size &&
           queued[j].size <= size && total + queued[j].size <= kMaxSegmentedBytes &&
           sameAddress(queued[i], queued[j])) {
      total += queued[j++].size;
    }
    return j;
  }

  void sendRun(size_t from, size_t to) {
    messages.clear();
    for (size_t i = from; i < to;) {
      size_t end = segmentEnd(i, to);
      messages.push_back({i, end, {}});
      i = end;
    }
    size_t n = messages.size();
    headers.assign(n, mmsghdr{});
    iovs.resize(n);
    for (size_t k = 0; k < n; k++) {
      Message& m = messages[k];
      Queued& q = queued[m.first];
      const Queued& last = queued[m.end - 1];
      iovs[k] = {bytes.data() + q.offset, last.offset + last.size - q.offset};
      msghdr& h = headers[k].msg_hdr;
      h.msg_name = &q.to;
      h.msg_namelen = q.toLen;
      h.msg_iov = &iovs[k];
      h.msg_iovlen = 1;
      if (m.end - m.first > 1) {
        h.msg_control = m.control;
        h.msg_controllen = sizeof m.control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto segment = static_cast<uint16_t>(q.size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    int fd = queued[from].fd;
    for (size_t done = 0; done < n;) {
      int r = ::sendmmsg(fd, headers.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      const Message& m = messages[done++];
      if (m.end - m.first > 1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
        // No segmentation here (an old kernel, a device without checksum
        // offload): these datagrams and all later ones go one by one.
        segmentation = false;
        for (size_t i = m.first; i < m.end; i++) {
          const Queued& q = queued[i];
          ::sendto(fd, bytes.data() + q.offset, q.size, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&q.to), q.toLen);
        }
      }
    }
  }
};

thread_local Batch batch;

}  // namespace

SendBatch::SendBatch() {
  batch.depth++;
}

SendBatch::~SendBatch() {
  if (--batch.depth > 0) return;
  batch.flush();
  // Many threads send a little now and then (one per stream): none keeps
  // the memory of its last burst.
  batch = Batch{};
}

bool SendBatch::add(int fd, const sockaddr* to, socklen_t toLen, std::span<const uint8_t> data) {
  if (batch.depth == 0 || toLen > sizeof(sockaddr_storage)) return false;
  if (batch.queued.size() >= kMaxQueued || batch.bytes.size() + data.size() > kMaxQueuedBytes) {
    batch.flush();
  }
  if (batch.queued.empty()) {
    batch.queued.reserve(kMaxQueued);
    batch.bytes.reserve(kMaxQueuedBytes / 4);
  }
  Queued q{fd, {}, toLen, batch.bytes.size(), data.size()};
  std::memcpy(&q.to, to, toLen);
  batch.bytes.insert(batch.bytes.end(), data.begin(), data.end());
  batch.queued.push_back(q);
  return true;
}

}  // namespace quillon::net
