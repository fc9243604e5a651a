/*
 * Converts Signal and SendRequest to and from JSON text with nlohmann::json. Encoding builds an
 * ordered_json, so keys come out in a fixed order, and leaves out fields at their zero value,
 * while a candidate's absent optional fields are written as null. Decoding parses into plain json
 * and reads each field through helpers that treat a missing key and null alike, keeping the
 * default, and reject a present value of the wrong type. Library exceptions are turned into Error.
 */
#include "core/signaling/signal.h"

#include <nlohmann/json.hpp>

namespace quillon {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson optionalText(const std::optional<std::string>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

Error dump(const ojson& j, std::string* out) {
  // dump throws on text that is not valid UTF-8, which becomes the returned error.
  try {
    *out = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return newError(e.what());
  }
  return {};
}

// Field readers: a missing key or null leaves the target as it is.
const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A null value counts as missing.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Error typeError(const char* key, const char* want) {
  return errorf("json: field {:?} is not {}", key, want);
}

Error readText(const json& obj, const char* key, std::string* out) {
  const json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "a string");
  *out = v->get<std::string>();
  return {};
}

Error readOptionalText(const json& obj, const char* key, std::optional<std::string>* out) {
  std::string s;
  // Absent or null leaves *out unchanged; a present string, even an empty one, sets it.
  if (!field(obj, key)) return {};
  if (Error e = readText(obj, key, &s)) return e;
  *out = std::move(s);
  return {};
}

Error readCandidate(const json& j, ICECandidateInit* c) {
  if (!j.is_object()) return newError("json: a candidate is not an object");
  if (Error e = readText(j, "candidate", &c->candidate)) return e;
  if (Error e = readOptionalText(j, "sdpMid", &c->sdpMid)) return e;
  if (Error e = readOptionalText(j, "usernameFragment", &c->usernameFragment)) return e;
  if (const json* v = field(j, "sdpMLineIndex")) {
    // Negative numbers and fractions are not unsigned and fail, as does anything above 65535: 3 is
    // taken, 70000 or -1 is an error.
    if (!v->is_number_unsigned() || v->get<uint64_t>() > 65535) {
      return typeError("sdpMLineIndex", "a number from 0 to 65535");
    }
    c->sdpMLineIndex = v->get<uint16_t>();
  }
  return {};
}

Error readSignal(const json& j, Signal* s) {
  if (!j.is_object()) return newError("json: a signal is not an object");
  // The five plain string fields, each kept empty when absent.
  for (auto [key, out] : {std::pair{"type", &s->Type},
                          {"to", &s->To},
                          {"from", &s->From},
                          {"session", &s->Session},
                          {"peer", &s->Peer}}) {
    if (Error e = readText(j, key, out)) return e;
  }
  if (const json* v = field(j, "v")) {
    // A fraction such as 2.5 is rejected; a whole number is taken.
    if (!v->is_number_integer()) return typeError("v", "an integer");
    s->V = v->get<int64_t>();
  }
  if (const json* v = field(j, "ice_restart")) {
    if (!v->is_boolean()) return typeError("ice_restart", "a boolean");
    s->ICERestart = v->get<bool>();
  }
  if (const json* v = field(j, "sdp")) {
    if (!v->is_object()) return typeError("sdp", "an object");
    SessionDescription d;
    if (Error e = readText(*v, "type", &d.type)) return e;
    if (Error e = readText(*v, "sdp", &d.sdp)) return e;
    // An sdp object missing type or sdp yields empty strings for them.
    s->SDP = std::move(d);
  }
  if (const json* v = field(j, "candidates")) {
    if (!v->is_array()) return typeError("candidates", "an array");
    for (const auto& cj : *v) {
      ICECandidateInit c;
      // One bad candidate fails the whole signal.
      if (Error e = readCandidate(cj, &c)) return e;
      s->Candidates.push_back(std::move(c));
    }
  }
  return {};
}

}  // namespace

Error encodeSignal(const Signal& sig, std::string* out) {
  ojson j;
  j["type"] = sig.Type;
  // Keys are written in this order: type, sdp, candidates, to, from, then the optional v, session,
  // ice_restart and peer.
  if (sig.SDP) j["sdp"] = ojson{{"type", sig.SDP->type}, {"sdp", sig.SDP->sdp}};
  if (!sig.Candidates.empty()) {
    ojson list = ojson::array();
    for (const auto& c : sig.Candidates) {
      list.push_back(ojson{{"candidate", c.candidate},
                           {"sdpMid", optionalText(c.sdpMid)},
                           {"sdpMLineIndex", c.sdpMLineIndex ? ojson(*c.sdpMLineIndex) : nullptr},
                           {"usernameFragment", optionalText(c.usernameFragment)}});
    }
    j["candidates"] = std::move(list);
  }
  j["to"] = sig.To;
  j["from"] = sig.From;
  // A zero V is left out; decoding a missing v gives 0 again.
  if (sig.V != 0) j["v"] = sig.V;
  if (!sig.Session.empty()) j["session"] = sig.Session;
  if (sig.ICERestart) j["ice_restart"] = true;
  if (!sig.Peer.empty()) j["peer"] = sig.Peer;
  return dump(j, out);
}

Error decodeSignal(std::string_view text, Signal* out) {
  json j;
  try {
    j = json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return newError(e.what());
  }
  Signal s;
  // JSON null decodes to a Signal with empty Type; *out is written only on success.
  if (!j.is_null()) {
    if (Error e = readSignal(j, &s)) return e;
  }
  *out = std::move(s);
  return {};
}

Error encodeSendRequest(const SendRequest& req, std::string* out) {
  // The payload is inserted verbatim, so it must be valid JSON; From and To are dumped as JSON
  // strings so quotes and escapes stay correct.
  if (!json::accept(req.Payload)) return newError("json: payload is not valid JSON");
  std::string from, to;
  if (Error e = dump(ojson(req.From), &from)) return e;
  if (Error e = dump(ojson(req.To), &to)) return e;
  *out = fmt::format(R"({{"from":{},"to":{},"payload":{}}})", from, to, req.Payload);
  return {};
}

}  // namespace quillon
