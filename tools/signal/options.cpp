#include "tools/signal/options.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "base/text.h"

namespace quillon::sigserver {

namespace {

struct Option {
  std::string type;  // "string", "int", "duration"
  std::string help;
  std::string shownDefault;  // empty: no "(default ...)"
  std::function<Error(const std::string&)> set;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item(trimSpace(std::string_view(s).substr(start, end - start)));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

Error parseSize(const std::string& s, size_t* out) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0) {
    return newError("parse error (want a positive integer)");
  }
  *out = v;
  return {};
}

std::map<std::string, Option> optionTable(ServerOptions* o, bool* tokenGiven, bool* adminGiven,
                                          bool* secretGiven) {
  auto text = [](std::string* dst, bool* given = nullptr) {
    return [dst, given](const std::string& v) {
      *dst = v;
      if (given) *given = true;
      return Error();
    };
  };
  auto size = [](size_t* dst) { return [dst](const std::string& v) { return parseSize(v, dst); }; };
  auto duration = [](Duration* dst) {
    return [dst](const std::string& v) {
      Duration d;
      if (Error e = parseDuration(v, &d)) return e;
      if (d <= Duration::zero()) return newError("parse error (want a positive duration)");
      *dst = d;
      return Error();
    };
  };
  auto list = [](std::vector<std::string>* dst, bool* given = nullptr) {
    return [dst, given](const std::string& v) {
      *dst = splitList(v);
      if (given) *given = true;
      return Error();
    };
  };
  std::map<std::string, Option> t;
  t["addr"] = {"string", "listen address (host:port; an empty host means all addresses)",
               quote(o->addr), text(&o->addr)};
  t["token"] = {"string",
                fmt::format("comma-separated bearer tokens accepted from clients; empty: no token "
                            "required (or set {})",
                            kEnvTokens),
                "", list(&o->tokens, tokenGiven)};
  t["admin-token"] = {"string",
                      fmt::format("bearer token for /admin/revoke; empty: no admin endpoint (or "
                                  "set {})",
                                  kEnvAdminToken),
                      "", text(&o->adminToken, adminGiven)};
  t["hold"] = {"duration", "how long a receive is held open when the mailbox is empty",
               formatDuration(o->hold), duration(&o->hold)};
  t["queue"] = {"int", "signals kept per mailbox", std::to_string(o->mailbox.perMailbox),
                size(&o->mailbox.perMailbox)};
  t["signal-ttl"] = {"duration", "how long an undelivered signal is kept",
                     formatDuration(o->mailbox.ttl), duration(&o->mailbox.ttl)};
  t["max-mailboxes"] = {"int", "mailboxes in use at once", std::to_string(o->mailbox.maxMailboxes),
                        size(&o->mailbox.maxMailboxes)};
  t["max-queued-bytes"] = {"int", "bytes of undelivered signals in all",
                           std::to_string(o->mailbox.maxBytes), size(&o->mailbox.maxBytes)};
  t["max-body"] = {"int", "largest accepted /send body in bytes", std::to_string(o->maxBody),
                   size(&o->maxBody)};
  t["max-report-body"] = {"int", "largest accepted /report body in bytes",
                          std::to_string(o->maxReportBody), size(&o->maxReportBody)};
  t["max-conns"] = {"int", "connections served at once", std::to_string(o->maxConns),
                    size(&o->maxConns)};
  t["turn-secret"] = {"string",
                      fmt::format("shared secret of the TURN servers (coturn use-auth-secret); "
                                  "empty: no /turn-credentials (or set {})",
                                  kEnvTurnSecret),
                      "", text(&o->turnSecret, secretGiven)};
  t["turn-urls"] = {"string", "comma-separated TURN URLs handed out with credentials", "",
                    list(&o->turnURLs)};
  t["turn-ttl"] = {"duration", "lifetime of minted TURN credentials", formatDuration(o->turnTTL),
                   duration(&o->turnTTL)};
  t["state"] = {"string", "path of the control-plane document served at /agent/state", "",
                text(&o->statePath)};
  return t;
}

}  // namespace

Error parseDuration(const std::string& s, Duration* out) {
  static const std::map<std::string, double> units = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  if (s == "0") {
    *out = Duration::zero();
    return {};
  }
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t numEnd = i;
    while (numEnd < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[numEnd])) || s[numEnd] == '.')) {
      ++numEnd;
    }
    size_t unitEnd = numEnd;
    while (unitEnd < s.size() && !std::isdigit(static_cast<unsigned char>(s[unitEnd])) &&
           s[unitEnd] != '.') {
      ++unitEnd;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + numEnd, v);
    auto unit = units.find(s.substr(numEnd, unitEnd - numEnd));
    if (numEnd == i || ec != std::errc() || p != s.data() + numEnd || unit == units.end()) {
      return errorf("time: invalid duration {}", quote(s));
    }
    total += v * unit->second;
    i = unitEnd;
  }
  if (s.empty() || total > 9.2e18) return errorf("time: invalid duration {}", quote(s));
  *out = Duration(static_cast<int64_t>(total));
  return {};
}

std::string usage(const std::string& program) {
  ServerOptions defaults;
  bool a, b, c;
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, opt] : optionTable(&defaults, &a, &b, &c)) {
    out += "  -" + name + " " + opt.type + "\n    \t" + opt.help;
    if (!opt.shownDefault.empty()) out += " (default " + opt.shownDefault + ")";
    out += "\n";
  }
  return out;
}

Error parseOptions(int argc, char** argv, ServerOptions* out, bool* help) {
  bool tokenGiven = false, adminGiven = false, secretGiven = false;
  auto table = optionTable(out, &tokenGiven, &adminGiven, &secretGiven);
  *help = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      *help = true;
      return {};
    }
    auto opt = table.find(name);
    if (opt == table.end()) return errorf("flag provided but not defined: -{}", name);
    if (!value) {
      if (i + 1 >= argc) return errorf("flag needs an argument: -{}", name);
      value = argv[++i];
    }
    if (Error e = opt->second.set(*value)) {
      return errorf("invalid value {} for flag -{}: {}", quote(*value), name, e);
    }
  }
  if (i < argc) return errorf("unexpected argument {}", quote(argv[i]));
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (!tokenGiven) out->tokens = splitList(env(kEnvTokens));
  if (!adminGiven) out->adminToken = env(kEnvAdminToken);
  if (!secretGiven) out->turnSecret = env(kEnvTurnSecret);
  if (!out->turnSecret.empty() && out->turnURLs.empty()) {
    return newError("a TURN secret needs -turn-urls (the TURN servers to hand out)");
  }
  return {};
}

}  // namespace quillon::sigserver
