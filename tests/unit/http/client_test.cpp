/*
 * Tests the HTTP client against a loopback stub server that records what it receives. The tests
 * cover header lookup and replacement, form-style query escaping, URL scheme checks, request and
 * response exchange, connection reuse, body limits, cancellation and deadlines, and the text of
 * transport errors. Each test builds a Request with get, sends it through a Client and checks
 * either the filled Response or the server's recorded requests. A falsy Error from send or
 * parseURL means success.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "tests/unit/http/stub_server.h"

namespace quillon::http {
namespace {

using testing::StubServer;

// Sets only the context and URL; every other field keeps its default. In
// ExchangesStatusHeadersAndBodies the first send gets status 200, not the POST answer 202, so the
// default method is not POST.
Request get(const std::string& url, Context ctx = Context::background()) {
  Request r;
  r.ctx = ctx;
  r.url = url;
  return r;
}

TEST(Headers, LookupIgnoresCaseAndSetReplaces) {
  // add keeps duplicate names and get returns the first value added ("a", not "b"). set replaces
  // every entry of the name with one, so exactly two entries remain: Retry-After and X-Two=c.
  Headers h;
  h.add("Retry-After", "7");
  h.add("X-Two", "a");
  h.add("x-two", "b");
  EXPECT_EQ(h.get("retry-after"), "7");
  EXPECT_EQ(h.get("X-TWO"), "a");
  EXPECT_FALSE(h.has("missing"));
  h.set("X-Two", "c");
  EXPECT_EQ(h.get("x-two"), "c");
  EXPECT_EQ(h.all().size(), 2u);
}

TEST(QueryEscape, EscapesLikeFormEncoding) {
  // A space becomes '+', while a literal '+', '&', '=' and '/' are percent-escaped. Letters,
  // digits and "_.-~" pass through, and non-ASCII text is escaped byte by byte from its UTF-8
  // form.
  EXPECT_EQ(queryEscape("a&b=c+d e"), "a%26b%3Dc%2Bd+e");
  EXPECT_EQ(queryEscape("node_t01.x-y~"), "node_t01.x-y~");
  EXPECT_EQ(queryEscape("é/"), "%C3%A9%2F");
}

TEST(ParseURL, AcceptsOnlyHTTPAndHTTPS) {
  EXPECT_FALSE(parseURL("http://localhost:8080/x"));
  EXPECT_FALSE(parseURL("https://example.test"));
  EXPECT_TRUE(parseURL("ftp://localhost/"));
  EXPECT_TRUE(parseURL("not a url"));
}

TEST(Client, ExchangesStatusHeadersAndBodies) {
  StubServer srv([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.method == "POST" ? 202 : 200;
    res.set_header("X-Echo", req.get_header_value("X-In"));
    res.set_content(req.body.empty() ? "got nothing" : "got " + req.body, "text/plain");
  });
  Client c;
  Request r = get(srv.url() + "/a");
  r.headers.set("X-In", "hello");
  Response resp;
  ASSERT_FALSE(c.send(r, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.get("x-echo"), "hello");
  EXPECT_EQ(resp.body, "got nothing");
  // requestHeaders holds the headers the client actually sent with the request.
  EXPECT_EQ(resp.requestHeaders.get("X-In"), "hello");

  // The same Request and Response are reused, so the second send overwrites every field checked
  // after it.
  r.method = "POST";
  r.body = "payload";
  ASSERT_FALSE(c.send(r, &resp));
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, "got payload");
}

TEST(Client, ReusesConnectionsUntilIdleOnesAreClosed) {
  StubServer srv(StubServer::answer(200, "ok"));
  Client c;
  Response resp;
  ASSERT_FALSE(c.send(get(srv.url()), &resp));
  ASSERT_FALSE(c.send(get(srv.url()), &resp));
  c.closeIdleConnections();
  ASSERT_FALSE(c.send(get(srv.url()), &resp));
  // The server sees each client connection as its own remote port: equal ports mean the connection
  // was reused, and a new port after closeIdleConnections means a fresh one.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort) << "second request on a new connection";
  EXPECT_NE(reqs[1].remotePort, reqs[2].remotePort) << "idle connection survived closeIdle";
}

TEST(Client, CutsBodiesAtTheLimit) {
  StubServer srv(StubServer::answer(200, std::string(100000, 'x')));
  Client c;
  Request r = get(srv.url());
  // A 100000-byte body is cut to exactly 4096 bytes and flagged as truncated, and send still
  // reports no error.
  r.maxBody = 4096;
  Response resp;
  ASSERT_FALSE(c.send(r, &resp));
  EXPECT_EQ(resp.body.size(), 4096u);
  EXPECT_TRUE(resp.truncated);
}

TEST(Client, CancellationEndsAPendingRequestAtOnce) {
  Event release;
  StubServer srv([&](const httplib::Request& req, httplib::Response& res) {
    // The /hang handler blocks for up to 10 s and the canceller fires after 200 ms, so send must
    // return errCanceled well under 2 s. The /late handler sleeps 1 s, ten times the 100 ms
    // deadline.
    if (req.path == "/hang") release.waitFor(10s);
    if (req.path == "/late") std::this_thread::sleep_for(1s);
    res.status = 204;
  });
  Client c;
  auto wc = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    wc.cancel();
  });
  auto start = SteadyClock::now();
  Response resp;
  Error err = c.send(get(srv.url() + "/hang", wc.ctx), &resp);
  auto took = SteadyClock::now() - start;
  canceller.join();
  // Firing the event unblocks the handler still waiting on /hang, so the server's destructor need
  // not wait out the 10 s.
  release.fire();
  EXPECT_TRUE(is(err, errCanceled)) << err.message();
  EXPECT_LT(took, 2s);

  auto dl = withTimeout(Context::background(), 100ms);
  err = c.send(get(srv.url() + "/late", dl.ctx), &resp);
  EXPECT_TRUE(is(err, errDeadlineExceeded)) << err.message();
}

TEST(Client, ReportsTransportFailuresWithMethodAndURL) {
  // Bind and close a listener to find a port nobody listens on.
  std::string url;
  {
    StubServer gone;
    url = gone.url() + "/x";
  }
  Client c;
  Response resp;
  Error err = c.send(get(url), &resp);
  ASSERT_TRUE(err);
  // rfind with position 0 checks that the message starts with the method, spelled "Get", followed
  // by the quoted URL and ": ".
  EXPECT_EQ(err.message().rfind("Get \"" + url + "\": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace quillon::http
