/*
 * Sends HTTP requests through libcurl. send has prepare build a Transfer (an easy handle with its
 * options, callbacks and header list), queues it on the current Engine, and waits for either the
 * transfer's done event or the request's context. Each Engine owns a curl multi handle and one
 * thread, which adds and removes handles, drives them, and records each result and status before
 * firing done. closeIdleConnections retires the current engine, which ends after its in-flight
 * transfers and then cleans up its multi handle, while later requests lazily start a new engine.
 * Headers keeps name-value fields matched case-insensitively, and queryEscape and parseURL are
 * standalone helpers.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "base/event.h"
#include "base/select.h"
#include "base/text.h"

namespace quillon::http {

namespace {

// The length check skips lowering strings that cannot match.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

// Runs curl_global_init once per process, before any easy or multi handle is made. Every Client
// constructor calls it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Truncates toward zero, so 1500 microseconds gives 1ms.
long millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The keepalive and connection-age options take whole seconds. This floors to seconds with a
// minimum of 1, so 500ms gives 1 and 2.9s gives 2.
long seconds(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// "GET" prints as "Get", as in the error texts of other HTTP clients.
std::string methodWord(const std::string& method) {
  std::string w = toLower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// One exchange in flight. The worker owns the easy handle while it is in the
// multi handle; the caller reads the response once `done` has fired.
struct Transfer {
  // Runs when the last holder lets go. While a handle is inside the multi handle, the engine's
  // active_ map holds a reference, so cleanup never happens mid-transfer.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (hdrs) curl_slist_free_all(hdrs);
  }

  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  // The body is kept here because curl reads POSTFIELDS through the pointer without copying it, so
  // the bytes must live as long as the transfer.
  std::string reqBody;
  int keepAliveProbes = 0;
  size_t maxBody = kDefaultMaxBody;
  Response resp;
  CURLcode result = CURLE_OK;
  // Set by drop before the engine sees it, so a transfer still queued for adding is never added.
  std::atomic<bool> abandoned{false};
  // Curl fills this with detail text when the transfer fails, and send prefers it over the generic
  // code text.
  char errbuf[CURL_ERROR_SIZE] = {};
  Event done;
};

// Curl always passes 1 for the item size, so n is a byte count. Returning less than n makes curl
// end with CURLE_WRITE_ERROR, which send accepts when truncated is set. For example, with maxBody
// 10, 8 bytes held and a 5-byte chunk, room is 2, 2 bytes are appended and 0 is returned.
size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = t->maxBody - t->resp.body.size();
  if (n > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    return 0;  // ends the transfer; the caller gets what fitted
  }
  t->resp.body.append(data, n);
  return n;
}

// Only the last response's fields survive. Lines without a colon, such as the blank end line, and
// lines starting with a colon are skipped.
size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after an interim answer or a redirect).
    t->resp.headers = Headers();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.add(std::string(line.substr(0, colon)),
                        std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

// Curl has options for keepalive idle and interval but none for the probe count, so the count is
// set here on the main connection socket only. Returning CURL_SOCKOPT_OK lets curl go on with the
// socket.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->keepAliveProbes > 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t->keepAliveProbes, sizeof(t->keepAliveProbes));
  }
  return CURL_SOCKOPT_OK;
}

// Returns an empty string when curl cannot parse the URL, and isLoopbackHost treats that as not
// loopback.
std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
  }
  curl_free(h);
  curl_url_cleanup(u);
  return toLower(host);
}

// Redirects are followed up to 10 times and, like the first request, only over http or https.
// NOSIGNAL keeps curl from using signals for timeouts, which matters with worker threads. Version
// 2TLS asks for HTTP/2 only on https. The callbacks receive the raw Transfer pointer, which stays
// valid while the engine holds the shared_ptr.
std::shared_ptr<Transfer> prepare(const Request& req, const ClientOptions& o) {
  auto t = std::make_shared<Transfer>();
  t->maxBody = req.maxBody;
  t->keepAliveProbes = o.keepAliveProbes;
  t->reqBody = req.body;
  t->resp.requestHeaders = req.headers;
  CURL* e = t->easy = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quillon");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(o.connectTimeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds(o.keepAliveIdle));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds(o.keepAliveInterval));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(o.expectContinue));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, seconds(o.idleConnTimeout));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  // The proxy comes from the environment (curl's default); loopback is never proxied.
  if (isLoopbackHost(urlHost(req.url))) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  // A body is attached for every POST, even an empty one, and for any other method except GET and
  // HEAD only when it is non-empty.
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !t->reqBody.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->reqBody.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->reqBody.size()));
    }
  }
  for (const auto& [name, value] : req.headers.all()) {
    // "Name;" is curl's way of sending a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->hdrs = curl_slist_append(t->hdrs, line.c_str());
  }
  // A bare "Expect:" line removes the Expect header that curl would otherwise send for a POST.
  if (t->reqBody.empty() && req.method == "POST") {
    t->hdrs = curl_slist_append(t->hdrs, "Expect:");
  }
  // The list stays owned by the Transfer and is freed in its destructor after the easy handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->hdrs);
  return t;
}

}  // namespace

// A curl multi handle and the thread that drives it.
class Client::Engine {
 public:
  // MAXCONNECTS caps the connections curl keeps cached, and multiplexing lets HTTP/2 requests
  // share one connection. The thread starts only after the multi handle is set up.
  explicit Engine(long maxConns) : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxConns);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }

  // Stopping makes run leave its loop on the next pass, failing everything in flight with
  // CURLE_ABORTED_BY_CALLBACK. join then waits for the multi cleanup.
  ~Engine() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      wakeLocked();
    }
    thread_.join();
  }

  // False when the engine takes no new transfers (it is retiring).
  bool add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lk(mu_);
    if (retiring_ || stopping_ || finished_) return false;
    adds_.push_back(t);
    wakeLocked();
    return true;
  }

  // A dropped transfer never gets done fired. Its caller has already returned, and the shared_ptr
  // keeps it alive until the worker removes it.
  void drop(const std::shared_ptr<Transfer>& t) {
    t->abandoned = true;
    std::lock_guard lk(mu_);
    drops_.push_back(t);
    wakeLocked();
  }

  // Ends the engine, and so closes its connections, once nothing is in flight.
  void retire() {
    std::lock_guard lk(mu_);
    retiring_ = true;
    wakeLocked();
  }

  bool finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }

 private:
  // Wakeup interrupts curl_multi_poll. finished_ is set under mu_ before the multi cleanup, so
  // checking it here under mu_ never wakes a freed handle.
  void wakeLocked() {
    if (!finished_) curl_multi_wakeup(multi_);
  }

  // Also used on success: it stores the curl code, including CURLE_OK, and fires done.
  static void fail(Transfer& t, CURLcode code) {
    t.result = code;
    t.done.fire();
  }

  // Drops are applied before adds. A transfer queued and dropped in the same batch therefore finds
  // nothing to remove and is then skipped as abandoned. Each pass sleeps up to 1000ms in poll
  // unless socket activity or a wakeup ends the wait sooner.
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, drops;
      bool stop, retire;
      {
        std::lock_guard lk(mu_);
        adds.swap(adds_);
        drops.swap(drops_);
        stop = stopping_;
        retire = retiring_;
      }
      for (auto& t : drops) {
        if (active_.erase(t->easy)) curl_multi_remove_handle(multi_, t->easy);
      }
      for (auto& t : adds) {
        if (!t->abandoned) {
          curl_multi_add_handle(multi_, t->easy);
          active_[t->easy] = t;
        }
      }
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active_.find(m->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        active_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        long status = 0;
        // The status is stored before done fires, so the caller reads it without a lock. It stays
        // 0 if no response arrived.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->resp.status = static_cast<int>(status);
        fail(*t, m->data.result);
      }
      // A retiring engine keeps running until its last transfer completes, and only then releases
      // its connections.
      if (retire && active_.empty()) break;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      fail(*t, CURLE_ABORTED_BY_CALLBACK);
    }
    active_.clear();
    std::vector<std::shared_ptr<Transfer>> late;
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      late.swap(adds_);
    }
    // Transfers queued after the final swap in the loop would otherwise wait forever, so they fail
    // here.
    for (auto& t : late) fail(*t, CURLE_ABORTED_BY_CALLBACK);
    curl_multi_cleanup(multi_);
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> adds_;
  std::vector<std::shared_ptr<Transfer>> drops_;
  bool retiring_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker thread only
};

// Duplicates are kept in insertion order, so repeated response fields all survive.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Removes every case-insensitive match and then appends, so the field moves to the end under the
// new spelling.
void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
  add(std::move(name), std::move(value));
}

// Returns the first match, or "" when the field is absent, which cannot be told apart from an
// empty value. Use has for presence.
std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

Client::Client(ClientOptions opts) : opts_(opts) {
  globalInit();
}

// Engines are destroyed outside the lock because each destructor joins its thread. Any engine
// still held by an in-flight send is destroyed when that send lets go.
Client::~Client() {
  std::vector<std::shared_ptr<Engine>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(retired_);
    if (cur_) all.push_back(std::move(cur_));
  }
  all.clear();  // each engine's destructor stops and joins its thread
}

// Finished retired engines are pruned here, and the current engine is created lazily on first use
// after a retire.
std::shared_ptr<Client::Engine> Client::engine() {
  std::lock_guard lk(mu_);
  std::erase_if(retired_, [](const auto& e) { return e->finished(); });
  if (!cur_) cur_ = std::make_shared<Engine>(opts_.maxIdleConns);
  return cur_;
}

// retire is called outside the lock. Its in-flight transfers continue, while the next send gets a
// new engine.
void Client::closeIdleConnections() {
  std::shared_ptr<Engine> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(cur_);
    cur_.reset();
    if (old) retired_.push_back(old);
  }
  if (old) old->retire();
}

// An already-done context fails before any handle is made. add fails only if the engine was
// retired between engine() and add, so the loop retries on a new one. When the context ends first,
// the transfer is dropped and resp is left untouched.
Error Client::send(const Request& req, Response* resp) {
  std::string what = fmt::format("{} {}", methodWord(req.method), quote(req.url));
  if (Error e = req.ctx.err()) return errorf("{}: {}", what, e);
  auto t = prepare(req, opts_);
  std::shared_ptr<Engine> eng;
  do {
    eng = engine();
  } while (!eng->add(t));
  if (select(req.ctx, t->done) == 0) {
    eng->drop(t);
    return errorf("{}: {}", what, req.ctx.err());
  }
  // A body cut at maxBody counts as success, with resp.truncated set.
  bool cutAtLimit = t->result == CURLE_WRITE_ERROR && t->resp.truncated;
  if (t->result != CURLE_OK && !cutAtLimit) {
    std::string reason = t->errbuf[0] ? t->errbuf : curl_easy_strerror(t->result);
    return errorf("{}: {}", what, reason);
  }
  *resp = std::move(t->resp);
  return {};
}

// Unreserved characters pass through, a space becomes '+', and every other byte becomes %XX in
// upper case. For example, "a b&c" gives "a+b%26c".
std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Error parseURL(const std::string& url) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? toLower(scheme) : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errorf("parse {}: {}", quote(url), curl_url_strerror(rc));
  if (s != "http" && s != "https") {
    return errorf("parse {}: unsupported protocol scheme {}", quote(url), quote(s));
  }
  return {};
}

}  // namespace quillon::http
