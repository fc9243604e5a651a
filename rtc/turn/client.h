// A TURN client (RFC 8656): one allocation on one server, reached over UDP,
// TCP or TLS.
//
//   auto c = turn::Client::create(io, {server, "turn.example", Transport::udp, user, pass});
//   c->onData([](const Endpoint& peer, Bytes data) { ... });  // relayed to us
//   c->allocate([](Error err, const turn::Allocation& a) { ... a.relayed ... });
//   c->send(peer, packet);  // relayed to peer
//   c->close();             // deletes the allocation
//
// The long-term credential mechanism is used: the first request is answered
// with 401 and a realm and nonce, and every request after it carries
// MESSAGE-INTEGRITY; a stale nonce (438) is replaced and the request sent
// again. The allocation is refreshed before it expires. The first send to a
// peer installs a permission for its address and binds a channel; data goes
// in Send indications until the channel is bound and in ChannelData after.
//
// Handlers run on the event loop and must not block; the other methods are
// safe from any task.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/stun/message.h"
#include "rtc/turn/connection.h"

namespace quillon::rtc::turn {

struct ClientConfig {
  Endpoint server;         // the server's address
  std::string serverName;  // as written in the URL: checked against a TLS certificate
  Transport transport = Transport::udp;
  std::string username;
  std::string password;
  Duration lifetime{};  // the allocation lifetime to ask for; zero: the server's choice
  // Permissions last 300 s and channels 600 s on a server that keeps to
  // the standard; both are renewed well before.
  Duration permissionRefresh = std::chrono::seconds(240);
  Duration channelRefresh = std::chrono::seconds(480);
};

struct Allocation {
  Endpoint relayed;  // where peers send to reach us
  Endpoint mapped;   // our address as the server sees it
  Duration lifetime{};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using DataHandler = std::function<void(const Endpoint& peer, Bytes data)>;
  using AllocateHandler = std::function<void(Error, const Allocation&)>;

  static std::shared_ptr<Client> create(asio::io_context& io, ClientConfig config);
  ~Client();

  void onData(DataHandler h);
  // Called once when an allocation that was made is lost (a refresh failed,
  // the connection to the server ended).
  void onLost(std::function<void(Error)> h);

  // Connects and allocates; done runs once, with the allocation or with an
  // error that names the server and says what went wrong.
  void allocate(AllocateHandler done);
  // Relays one packet to peer; dropped without an allocation.
  void send(const Endpoint& peer, Bytes data);
  // Deletes the allocation and closes the connection. Idempotent.
  void close();

  Transport transport() const { return config_.transport; }
  std::optional<Allocation> allocation() const;
  // Successful refreshes of the allocation so far.
  int refreshes() const;

 private:
  struct Txn {
    stun::Message req;  // without the credentials, which each sending adds
    std::function<void(Error, const stun::Message*)> done;
    std::vector<uint8_t> wire;
    Duration rto{};
    SteadyTime next{};
    SteadyTime deadline{};
    bool authRetried = false;
  };
  struct Permission {
    SteadyTime refreshAt{};
    bool pending = false;
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    SteadyTime refreshAt{};
  };
  using Events = std::vector<std::function<void()>>;

  Client(asio::io_context& io, ClientConfig config);
  std::string serverText() const;
  void request(stun::Message m, std::function<void(Error, const stun::Message*)> done,
               Duration timeout);
  void transmit(Txn& t);
  void onFrame(Bytes frame);
  void onResponse(const stun::Message& m, Events& events);
  void onAllocated(Error err, const stun::Message* m, Events& events);
  void refresh();
  void permit(const asio::ip::address& peer);
  void bind(const Endpoint& peer, Channel& ch);
  void lose(Error err, Events& events);
  void tick();
  void arm();
  Duration refreshInterval() const;

  asio::io_context& io_;
  const ClientConfig config_;
  const std::shared_ptr<Connection> conn_;
  asio::steady_timer timer_;

  mutable std::mutex mu_;
  DataHandler onData_;
  std::function<void(Error)> onLost_;
  AllocateHandler allocateDone_;
  std::string realm_, nonce_, key_;
  std::map<stun::TransactionId, Txn> txns_;
  std::optional<Allocation> allocation_;
  SteadyTime refreshAt_{};
  bool refreshing_ = false;
  int refreshes_ = 0;
  bool closed_ = false;
  std::map<asio::ip::address, Permission> permissions_;
  std::map<Endpoint, Channel> channels_;
  std::map<uint16_t, Endpoint> peers_;  // channel number -> peer
  uint16_t nextChannel_;
};

}  // namespace quillon::rtc::turn
