/*
 * Converts PeerSignal to and from JSON and carries signals over HTTP to the signaling server. send
 * POSTs an envelope of from, to and the encoded signal as payload to /send and expects 202.
 * receive makes one long-poll GET to /receive for this mailbox id, where 204 means nothing arrived
 * and 200 carries a signal for decodePeerSignal. Requests carry a bearer token only when one was
 * given. Encoded signals carry a version field, which decoding does not read.
 */
#include "tools/rtcpeer/mailbox.h"

#include <nlohmann/json.hpp>

namespace quillon::rtcpeer {

using nlohmann::json;

namespace {

constexpr int kProtocolVersion = 2;
// How long one long-poll receive may wait before its context times out.
constexpr auto kReceiveWait = std::chrono::seconds(55);
constexpr auto kSendWait = std::chrono::seconds(15);

// An unset optional becomes JSON null. optionalField treats null and a missing key alike, so these
// round-trip.
json optionalJSON(const auto& v) {
  return v ? json(*v) : json(nullptr);
}

template <class T>
std::optional<T> optionalField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // A value of the wrong JSON type throws json::exception here; decodePeerSignal turns it into an
  // Error, for example an sdpMLineIndex of "x".
  return it->get<T>();
}

Error statusError(const char* what, const http::Response& r) {
  return errorf("{}: unexpected status {} from signaling server", what, r.status);
}

json signalJSON(const PeerSignal& s) {
  json j = {{"type", s.type}};
  // The SDP type goes out as its string name, and decoding reads it back with parseSdpType.
  if (s.sdp) j["sdp"] = {{"type", rtc::toString(s.sdp->type)}, {"sdp", s.sdp->sdp}};
  // With no candidates the key is left out entirely; decoding then yields an empty list.
  if (!s.candidates.empty()) {
    json list = json::array();
    for (const auto& c : s.candidates) {
      list.push_back({{"candidate", c.candidate},
                      {"sdpMid", optionalJSON(c.sdpMid)},
                      {"sdpMLineIndex", optionalJSON(c.sdpMLineIndex)},
                      {"usernameFragment", optionalJSON(c.usernameFragment)}});
    }
    j["candidates"] = std::move(list);
  }
  j["to"] = s.to;
  j["from"] = s.from;
  j["v"] = kProtocolVersion;
  return j;
}

std::string dumpJSON(const json& j) {
  // Compact output, with invalid UTF-8 in strings replaced rather than thrown as an exception.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string encodePeerSignal(const PeerSignal& s) {
  return dumpJSON(signalJSON(s));
}

Error decodePeerSignal(const std::string& text, PeerSignal* out) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) return errorf("signal is not a JSON object");
    // The signal is built in a local, so on any error *out is left as it was.
    PeerSignal s;
    // Missing keys read as empty strings, but a present key of a non-string type throws and is
    // reported.
    s.type = j.value("type", "");
    s.from = j.value("from", "");
    s.to = j.value("to", "");
    if (auto it = j.find("sdp"); it != j.end() && !it->is_null()) {
      rtc::SessionDescriptionInit d;
      // at() throws for a missing key, so a description needs both "type" and "sdp". An unknown
      // type name is returned as parseSdpType's own error.
      if (auto err = rtc::parseSdpType(it->at("type").get<std::string>(), &d.type)) return err;
      d.sdp = it->at("sdp").get<std::string>();
      s.sdp = std::move(d);
    }
    if (auto it = j.find("candidates"); it != j.end() && !it->is_null()) {
      for (const auto& c : *it) {
        rtc::IceCandidateInit ci;
        ci.candidate = c.at("candidate").get<std::string>();
        ci.sdpMid = optionalField<std::string>(c, "sdpMid");
        ci.sdpMLineIndex = optionalField<uint16_t>(c, "sdpMLineIndex");
        ci.usernameFragment = optionalField<std::string>(c, "usernameFragment");
        s.candidates.push_back(std::move(ci));
      }
    }
    *out = std::move(s);
    return {};
  } catch (const json::exception& e) {
    return errorf("signal JSON unmarshal error: {}", e.what());
  }
}

Mailbox::Mailbox(std::string baseURL, std::string token, std::string id)
    : base_(std::move(baseURL)), token_(std::move(token)), id_(std::move(id)) {}

http::Request Mailbox::request(const Context& ctx, std::string method, std::string url) const {
  http::Request r;
  r.ctx = ctx;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!token_.empty()) r.headers.set("Authorization", "Bearer " + token_);
  return r;
}

Error Mailbox::send(const Context& ctx, PeerSignal s) {
  s.from = id_;
  // The sender id appears both in the envelope and inside the payload.
  json body = {{"from", s.from}, {"to", s.to}, {"payload", signalJSON(s)}};
  auto [c, cancel] = withTimeout(ctx, kSendWait);
  auto req = request(c, "POST", base_ + "/send");
  req.headers.set("Content-Type", "application/json");
  req.body = dumpJSON(body);
  http::Response resp;
  auto err = client_.send(req, &resp);
  // Releases the timeout once the request is done, whether or not it failed.
  cancel();
  if (err) return errorf("send {} signal: {}", s.type, err);
  if (resp.status != 202) return statusError("send", resp);
  return {};
}

Error Mailbox::receive(const Context& ctx, std::optional<PeerSignal>* out) {
  auto [c, cancel] = withTimeout(ctx, kReceiveWait);
  auto req = request(c, "GET", base_ + "/receive?id=" + http::queryEscape(id_));
  http::Response resp;
  auto err = client_.send(req, &resp);
  cancel();
  if (err) return errorf("receive request failed: {}", err);
  // Cleared as soon as any response arrives, so a 204 or a bad status leaves nullopt; a transport
  // error returns before this and leaves *out untouched.
  out->reset();
  if (resp.status == 204) return {};
  if (resp.status != 200) return statusError("receive", resp);
  PeerSignal s;
  if (auto derr = decodePeerSignal(resp.body, &s)) return derr;
  *out = std::move(s);
  return {};
}

}  // namespace quillon::rtcpeer
