/*
 * Parses and writes the session descriptions of a peer connection that carries only data channels,
 * and derives the DTLS role, the peer's message size limit and ICE restarts from them. parseSdp
 * reads line by line, tracking whether it is at session level, in the one accepted application
 * section or in any other section, and gathers ICE and DTLS attributes of both levels in two
 * Shared records. After the last line, a section-level value wins over the session-level one.
 * writeSdp emits the same fields in a fixed order.
 */
#include "rtc/sdp/session_description.h"

#include <fmt/format.h>

#include <charconv>

namespace quillon::rtc {
namespace {

constexpr size_t kDefaultMaxMessageSize = 65536;

// Drops the CR left by CRLF line endings, along with trailing spaces and tabs, and also strips
// leading spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits on spaces only, with a run of spaces counting as one; tabs do not split. "application 9
// UDP/DTLS/SCTP webrtc-datachannel" gives four fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// True only when the whole view is a number that fits T: "5000x", "+1", " 1" and 70000 for a
// uint16_t all fail.
template <class T>
bool parseNumber(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Attributes that may stand at session level and be overridden per section.
struct Shared {
  std::optional<std::string> ufrag, pwd, setup;
  std::optional<Fingerprint> fingerprint;
  bool iceLite = false, trickle = false;
};

// Unknown names are ignored; the only error is a fingerprint without exactly two fields. ice-lite
// counts whatever its value, and ice-options sets trickle if any of its tokens is trickle.
Error applyShared(std::string_view name, std::string_view value, Shared* s) {
  if (name == "ice-ufrag") {
    s->ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    s->pwd = std::string(value);
  } else if (name == "setup") {
    s->setup = std::string(value);
  } else if (name == "ice-lite") {
    s->iceLite = true;
  } else if (name == "ice-options") {
    for (auto f : fields(value)) s->trickle |= f == "trickle";
  } else if (name == "fingerprint") {
    auto f = fields(value);
    if (f.size() != 2) return errorf("sdp: bad fingerprint {:?}", std::string(value));
    s->fingerprint = Fingerprint{std::string(f[0]), std::string(f[1])};
  }
  return {};
}

}  // namespace

const char* toString(SdpType t) {
  return t == SdpType::Offer ? "offer" : "answer";
}

Error parseSdpType(std::string_view s, SdpType* out) {
  if (s == "offer") {
    *out = SdpType::Offer;
  } else if (s == "answer") {
    *out = SdpType::Answer;
  } else {
    return errorf("sdp: unsupported description type {:?}", std::string(s));
  }
  return {};
}

// *out is written only on success; on error it is left as it was.
Error parseSdp(std::string_view text, SessionDescription* out) {
  SessionDescription d;
  Shared session, media;
  enum { Session, Application, Other } where = Session;
  bool found = false, sawVersion = false, sctpPortSeen = false;
  std::vector<std::string> bundleMids;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') {
      return errorf("sdp: line {} is not of the form x=...: {:?}", lineNo, std::string(line));
    }
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'v') {
      if (value != "0") return errorf("sdp: unsupported version {:?}", std::string(value));
      sawVersion = true;
    } else if (kind == 'o' && where == Session) {
      auto f = fields(value);
      if (f.size() >= 3) {
        d.sessionId = std::string(f[1]);
        parseNumber(f[2], &d.sessionVersion);
      }
    } else if (kind == 'm') {
      auto f = fields(value);
      // Only the first application section whose protocol contains DTLS/SCTP is taken. Any later
      // one, an audio or video section, or an m= line with fewer than four fields becomes Other,
      // and its attributes are skipped.
      if (found || f.size() < 4 || f[0] != "application" ||
          f[2].find("DTLS/SCTP") == std::string_view::npos) {
        where = Other;
        continue;
      }
      // A rejected data channel section is an error, not a reason to try a later section.
      if (f[1] == "0") return errorf("sdp: the data channel section is rejected (port 0)");
      where = Application;
      found = true;
      // Exactly "DTLS/SCTP" is the older form, whose fourth field is the port. In the current form
      // that field is "webrtc-datachannel", and the port comes from a=sctp-port.
      d.legacySctp = f[2] == "DTLS/SCTP";
      if (d.legacySctp && !parseNumber(f[3], &d.sctpPort)) {
        return errorf("sdp: bad SCTP port {:?}", std::string(f[3]));
      }
    } else if (kind == 'a' && where != Other) {
      size_t colon = value.find(':');
      std::string_view name = value.substr(0, colon);
      std::string_view arg = colon == std::string_view::npos ? "" : value.substr(colon + 1);
      // Shared attributes go to the session record before the first m= line and to the media
      // record inside the accepted section.
      if (Error err = applyShared(name, arg, where == Session ? &session : &media)) return err;
      if (name == "group" && where == Session) {
        auto f = fields(arg);
        if (!f.empty() && f[0] == "BUNDLE") {
          for (size_t i = 1; i < f.size(); ++i) bundleMids.emplace_back(f[i]);
        }
      } else if (where != Application) {
        continue;
      } else if (name == "mid") {
        d.mid = std::string(arg);
      } else if (name == "sctp-port") {
        if (!parseNumber(arg, &d.sctpPort))
          return errorf("sdp: bad sctp-port {:?}", std::string(arg));
        sctpPortSeen = true;
      } else if (name == "sctpmap" && !sctpPortSeen) {
        auto f = fields(arg);
        if (f.empty() || !parseNumber(f[0], &d.sctpPort)) {
          return errorf("sdp: bad sctpmap {:?}", std::string(arg));
        }
      } else if (name == "max-message-size") {
        size_t v;
        if (!parseNumber(arg, &v)) {
          return errorf("sdp: bad max-message-size {:?}", std::string(arg));
        }
        d.maxMessageSize = v;
      } else if (name == "candidate") {
        // The full value is kept, "candidate:" prefix included, so writeSdp only puts "a=" back.
        d.candidates.push_back(std::string(value));
      } else if (name == "end-of-candidates") {
        d.endOfCandidates = true;
      }
    }
  }
  if (!sawVersion) return errorf("sdp: missing v=0");
  if (!found) return errorf("sdp: no data channel (application DTLS/SCTP) section");
  // A media-level value wins whenever present, even an empty ufrag or pwd, which the next check
  // then refuses.
  auto pick = [](auto& m, auto& s) { return m ? m : s; };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  auto fp = pick(media.fingerprint, session.fingerprint);
  auto setup = pick(media.setup, session.setup);
  if (!ufrag || ufrag->empty() || !pwd || pwd->empty()) {
    return errorf("sdp: missing ICE credentials (ice-ufrag, ice-pwd)");
  }
  if (!fp) return errorf("sdp: missing DTLS fingerprint");
  d.iceUfrag = *ufrag;
  d.icePwd = *pwd;
  d.fingerprint = *fp;
  d.setup = setup ? *setup : "actpass";
  d.iceLite = session.iceLite || media.iceLite;
  d.trickle = session.trickle || media.trickle;
  // True only when this section's mid ("0" if it had none) is listed in a session-level BUNDLE
  // group, as with "a=group:BUNDLE 0" and "a=mid:0".
  d.bundle = std::find(bundleMids.begin(), bundleMids.end(), d.mid) != bundleMids.end();
  *out = std::move(d);
  return {};
}

std::string writeSdp(const SessionDescription& d) {
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} {} IN IP4 127.0.0.1", d.sessionId, d.sessionVersion));
  line("s=-");
  line("t=0 0");
  if (d.bundle) line("a=group:BUNDLE " + d.mid);
  if (d.iceLite) line("a=ice-lite");
  // The older form carries the port in the m= line and again in a=sctpmap; the current one carries
  // it in a=sctp-port.
  if (d.legacySctp) {
    line(fmt::format("m=application 9 DTLS/SCTP {}", d.sctpPort));
  } else {
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  }
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + d.iceUfrag);
  line("a=ice-pwd:" + d.icePwd);
  if (d.trickle) line("a=ice-options:trickle");
  line(fmt::format("a=fingerprint:{} {}", d.fingerprint.algorithm, d.fingerprint.value));
  line("a=setup:" + d.setup);
  line("a=mid:" + d.mid);
  if (d.legacySctp) {
    line(fmt::format("a=sctpmap:{} webrtc-datachannel 65535", d.sctpPort));
  } else {
    line(fmt::format("a=sctp-port:{}", d.sctpPort));
  }
  if (d.maxMessageSize) line(fmt::format("a=max-message-size:{}", *d.maxMessageSize));
  for (const std::string& c : d.candidates) line("a=" + c);
  if (d.endOfCandidates) line("a=end-of-candidates");
  return s;
}

size_t peerMaxMessageSize(const SessionDescription& remote) {
  return remote.maxMessageSize ? *remote.maxMessageSize : kDefaultMaxMessageSize;
}

// For example, an answerer offered actpass becomes Client. An offerer whose answer says actpass
// gets an error, as does any value other than the three.
Error dtlsRoleFromSetup(bool localIsOfferer, const std::string& remoteSetup, DtlsRole* out) {
  if (remoteSetup == "active") {
    *out = DtlsRole::Server;
  } else if (remoteSetup == "passive") {
    *out = DtlsRole::Client;
  } else if (remoteSetup == "actpass" && !localIsOfferer) {
    *out = DtlsRole::Client;
  } else {
    return errorf("sdp: a=setup:{} leaves no DTLS role for the {}", remoteSetup,
                  localIsOfferer ? "offerer" : "answerer");
  }
  return {};
}

bool iceRestarted(const SessionDescription& prev, const SessionDescription& next) {
  // Only the credentials count; new candidates alone are not a restart.
  return prev.iceUfrag != next.iceUfrag || prev.icePwd != next.icePwd;
}

}  // namespace quillon::rtc
