/*
 * Declares every option of quillon-signal on a FlagSet bound to the fields of ServerOptions,
 * parses the arguments, then fills the list and secret fields. The default shown in help is the
 * current value of each field when declared, so the initial values in *out are the defaults.
 * Comma-separated options land in local strings and are split only after parsing, and the three
 * secrets fall back to environment variables when their option was not given. Checks that involve
 * more than one option run last, and any failure prints the usage.
 */
#include "tools/signal/options.h"

#include <charconv>
#include <cstdlib>

#include "base/split_csv.h"
#include "base/text.h"

namespace quillon::sigserver {

namespace {

// from_chars accepts no sign, so "-1" and "+1" fail, as do "", "12k" and "0"; an empty returned
// text means success, anything else is the error shown.
std::string parseSize(const std::string& s, size_t* out) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0) {
    return "parse error (want a positive integer)";
  }
  *out = v;
  return "";
}

void declare(FlagSet& fs, ServerOptions* o, std::string* tokens, std::string* turnURLs,
             std::string* corsOrigins) {
  // The default text is taken from *dst when the option is declared, before parsing changes it.
  auto size = [&fs](size_t* dst, const std::string& name, const std::string& help) {
    fs.funcVar(name, "int", std::to_string(*dst), help,
               [dst](const std::string& v) { return parseSize(v, dst); });
  };
  auto duration = [&fs](Duration* dst, const std::string& name, const std::string& help) {
    fs.funcVar(name, "duration", formatDuration(*dst), help, [dst](const std::string& v) {
      Duration d;
      // Zero and negative durations are refused, so "0s" is an error.
      if (parseDuration(v, &d) || d <= Duration::zero()) {
        return std::string("parse error (want a positive duration)");
      }
      *dst = d;
      return std::string();
    });
  };
  fs.stringVar(&o->addr, "addr", o->addr,
               "listen address (host:port; an empty host means all addresses)");
  fs.stringVar(tokens, "token", "",
               fmt::format("comma-separated bearer tokens accepted from clients; empty: no token "
                           "required (or set {})",
                           kEnvTokens));
  fs.stringVar(&o->adminToken, "admin-token", "",
               fmt::format("bearer token for /admin/revoke; empty: no admin endpoint (or set {})",
                           kEnvAdminToken));
  duration(&o->hold, "hold", "how long a receive is held open when the mailbox is empty");
  size(&o->mailbox.perMailbox, "queue", "signals kept per mailbox");
  duration(&o->mailbox.ttl, "signal-ttl", "how long an undelivered signal is kept");
  size(&o->mailbox.maxMailboxes, "max-mailboxes", "mailboxes in use at once");
  size(&o->mailbox.maxBytes, "max-queued-bytes", "bytes of undelivered signals in all");
  size(&o->maxBody, "max-body", "largest accepted /send body in bytes");
  size(&o->maxReportBody, "max-report-body", "largest accepted /report body in bytes");
  size(&o->maxConns, "max-conns", "connections served at once");
  fs.stringVar(&o->turnSecret, "turn-secret", "",
               fmt::format("shared secret of the TURN servers (coturn use-auth-secret); empty: no "
                           "/turn-credentials (or set {})",
                           kEnvTurnSecret));
  fs.stringVar(turnURLs, "turn-urls", "", "comma-separated TURN URLs handed out with credentials");
  duration(&o->turnTTL, "turn-ttl", "lifetime of minted TURN credentials");
  fs.stringVar(&o->statePath, "state", "",
               "path of the control-plane document served at /agent/state");
  fs.stringVar(corsOrigins, "cors-origins", "",
               "comma-separated web origins (scheme://host:port) whose pages may call this server "
               "from a browser; empty: none");
}

}  // namespace

FlagSet::Result parseOptions(const std::vector<std::string>& args, std::ostream& err,
                             ServerOptions* out) {
  // With no arguments a fixed program name is used for the usage text.
  FlagSet fs(args.empty() ? "quillon-signal" : args[0]);
  std::string tokens, turnURLs, corsOrigins;
  declare(fs, out, &tokens, &turnURLs, &corsOrigins);
  auto r =
      fs.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), err);
  if (r != FlagSet::Result::Ok) return r;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // isSet means the option was on the command line, so "-token=" given empty turns tokens off even
  // when the environment variable is set.
  out->tokens = splitCSV(fs.isSet("token") ? tokens : env(kEnvTokens));
  out->turnURLs = splitCSV(turnURLs);
  out->corsOrigins = splitCSV(corsOrigins);
  if (!fs.isSet("admin-token")) out->adminToken = env(kEnvAdminToken);
  if (!fs.isSet("turn-secret")) out->turnSecret = env(kEnvTurnSecret);
  std::string problem;
  // No positional arguments are accepted.
  if (!fs.rest().empty()) {
    problem = "unexpected argument " + quote(fs.rest().front());
  } else if (!out->turnSecret.empty() && out->turnURLs.empty()) {
    problem = "a TURN secret needs -turn-urls (the TURN servers to hand out)";
  }
  if (!problem.empty()) {
    err << problem << "\n" << fs.usage();
    return FlagSet::Result::Error;
  }
  return FlagSet::Result::Ok;
}

}  // namespace quillon::sigserver
