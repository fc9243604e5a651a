// Our ICE agent against libnice, an independent implementation, on
// loopback: both roles, over UDP and over TCP.
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/ice/tcp_mux.h"
#include "tests/support/agent_pair.h"
#include "tests/support/ice_loopback.h"

namespace quillon::rtc::ice {
namespace {

// A libnice agent with one stream of one component, on its own main loop,
// limited to 127.0.0.1 and without UPnP or STUN.
class NicePeer {
 public:
  // The agent is bound to ctx_, so its signals and receive callback run on thread_, and the waits
  // below synchronise through mu_. The ice-udp and ice-tcp flags are set as opposites, so each
  // peer uses one transport only.
  NicePeer(bool controlling, bool tcp, bool regularNomination) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    auto flags = regularNomination ? NICE_AGENT_OPTION_REGULAR_NOMINATION : NICE_AGENT_OPTION_NONE;
    agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NiceAgentOption(flags));
    // g_object_set takes name–value pairs and needs the trailing NULL.
    g_object_set(agent_, "controlling-mode", controlling, "ice-udp", !tcp, "ice-tcp", tcp, "upnp",
                 FALSE, NULL);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent_, &addr);
    // Component 1 is the only component, and every later call addresses it.
    stream_ = nice_agent_add_stream(agent_, 1);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGathered), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onState), this);
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, onRecv, this);
  }
  // Detaching the receive callback first stops onRecv from running into a peer that is being torn
  // down. The loop is quit and its thread joined before the loop and context are unreferenced.
  ~NicePeer() {
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, nullptr, nullptr);
    g_object_unref(agent_);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // libnice hands over newly allocated strings: they are copied into Credentials and then freed.
  Credentials credentials() {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    Credentials c{ufrag, pwd};
    g_free(ufrag);
    g_free(pwd);
    return c;
  }
  void setRemoteCredentials(const Credentials& c) {
    nice_agent_set_remote_credentials(agent_, stream_, c.ufrag.c_str(), c.pwd.c_str());
  }
  // Starts gathering and blocks until onGathered fires. Returns false on timeout.
  bool gather(Duration timeout) {
    nice_agent_gather_candidates(agent_, stream_);
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return gathered_; });
  }
  // The local candidates in the SDP attribute form.
  std::vector<std::string> candidates() {
    // Each candidate and the list itself belong to the caller and are freed once turned into text.
    std::vector<std::string> out;
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = list; i; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      // This text goes to Candidate::parse unprefixed. In the other direction addRemoteCandidate
      // adds "a=" before libnice parses it.
      gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
      out.emplace_back(sdp);
      g_free(sdp);
      nice_candidate_free(c);
    }
    g_slist_free(list);
    return out;
  }
  // Wraps the parsed candidate in a one-element list on the stack. Succeeds only when libnice
  // reports exactly one candidate added.
  bool addRemoteCandidate(const std::string& text) {
    NiceCandidate* c =
        nice_agent_parse_remote_candidate_sdp(agent_, stream_, ("a=" + text).c_str());
    if (!c) return false;
    GSList one = {c, nullptr};
    int n = nice_agent_set_remote_candidates(agent_, stream_, 1, &one);
    nice_candidate_free(c);
    return n == 1;
  }
  // Only the latest component state is kept, so a later change away from READY makes this wait
  // false again.
  bool waitReady(Duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return state_ == NICE_COMPONENT_STATE_READY; });
  }
  // Succeeds only if libnice accepted the whole buffer.
  bool send(const std::string& s) {
    return nice_agent_send(agent_, stream_, 1, guint(s.size()), s.data()) == int(s.size());
  }
  bool waitReceived(const std::string& s, Duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::find(received_.begin(), received_.end(), s) != received_.end();
    });
  }

 private:
  static void onGathered(NiceAgent*, guint, gpointer self) {
    auto* p = static_cast<NicePeer*>(self);
    std::lock_guard lk(p->mu_);
    p->gathered_ = true;
    p->cv_.notify_all();
  }
  static void onState(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* p = static_cast<NicePeer*>(self);
    std::lock_guard lk(p->mu_);
    p->state_ = state;
    p->cv_.notify_all();
  }
  // Builds the string from buf and len, so embedded or non-text bytes survive.
  static void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* p = static_cast<NicePeer*>(self);
    std::lock_guard lk(p->mu_);
    p->received_.emplace_back(buf, len);
    p->cv_.notify_all();
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  NiceAgent* agent_;
  guint stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;
  guint state_ = NICE_COMPONENT_STATE_DISCONNECTED;
  std::vector<std::string> received_;
};

// weControl sets our role, and libnice takes the other. regularNomination false passes no agent
// options and shows as "Aggressive" in the test name.
struct Case {
  bool weControl;
  bool tcp;
  bool regularNomination;
};

class LibniceInterop : public ::testing::TestWithParam<Case> {};

TEST_P(LibniceInterop, ConnectsAndCarriesPackets) {
  const Case& c = GetParam();
  std::shared_ptr<TcpMux> tcpMux;
  Config config = testing::loopbackIceConfig();
  // TCP runs through a mux listening on a system-chosen port and offers only tcp4. UDP offers only
  // udp4, so the selected pair must match the case.
  if (c.tcp) {
    ASSERT_FALSE(TcpMux::listen(0, tcpMux));
    config.tcpMux = tcpMux;
    config.networkTypes = {NetworkType::tcp4};
  } else {
    config.networkTypes = {NetworkType::udp4};
  }
  auto ours = Agent::create(config, c.weControl ? Role::controlling : Role::controlled);
  testing::AgentProbe probe;
  probe.attach(ours);
  NicePeer nice(!c.weControl, c.tcp, c.regularNomination);

  // Credentials go both ways before either side gathers.
  auto cred = ours->localCredentials();
  nice.setRemoteCredentials(cred);
  auto niceCred = nice.credentials();
  ours->setRemoteCredentials(niceCred.ufrag, niceCred.pwd);

  ours->gather();
  ASSERT_TRUE(probe.waitEndOfCandidates(1, 5s));
  ASSERT_TRUE(nice.gather(5s));
  // Both parse and addRemoteCandidate return a false error on success, so taken counts candidates
  // our agent accepted.
  int taken = 0;
  for (const auto& text : nice.candidates()) {
    Candidate cand;
    ASSERT_FALSE(Candidate::parse(text, cand)) << text;
    if (!ours->addRemoteCandidate(cand)) taken++;
  }
  EXPECT_GT(taken, 0);
  // Our candidates reach libnice only after its own gathering is done.
  for (const auto& cand : probe.candidates())
    EXPECT_TRUE(nice.addRemoteCandidate(cand.toString())) << cand.toString();

  ASSERT_TRUE(probe.waitState(ConnectionState::Connected, 10s));
  ASSERT_TRUE(nice.waitReady(10s));
  auto sel = ours->selectedPair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->local.protocol, c.tcp ? Protocol::tcp : Protocol::udp);

  // The same bytes are compared on arrival, in each direction.
  ASSERT_TRUE(ours->send(std::vector<uint8_t>{'\x17', 'o', 'u', 'r', 's'}));
  EXPECT_TRUE(nice.waitReceived("\x17ours", 5s));
  ASSERT_TRUE(nice.send("\x17nice"));
  ASSERT_TRUE(probe.waitPackets(1, 5s));
  EXPECT_EQ(probe.packets()[0], (std::vector<uint8_t>{'\x17', 'n', 'i', 'c', 'e'}));

  // Our agent closes and the loop drains before the mux closes and before the probe is destroyed,
  // so no queued callback reaches either.
  ours->close();
  testing::drainEventLoop();
  if (tcpMux) tcpMux->close();
}

// The names are built from the three flags; for example Case{false, false, false} becomes
// NiceControlsUdpAggressive.
INSTANTIATE_TEST_SUITE_P(RolesAndTransports, LibniceInterop,
                         ::testing::Values(Case{true, false, true}, Case{false, false, true},
                                           Case{false, false, false}, Case{true, true, true},
                                           Case{false, true, true}),
                         [](const auto& info) {
                           const Case& c = info.param;
                           return std::string(c.weControl ? "WeControl" : "NiceControls") +
                                  (c.tcp ? "Tcp" : "Udp") +
                                  (c.regularNomination ? "" : "Aggressive");
                         });

}  // namespace
}  // namespace quillon::rtc::ice
