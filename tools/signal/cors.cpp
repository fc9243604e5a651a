/*
 * Installs one pre-routing handler that adds cross-origin headers for listed origins and answers
 * OPTIONS preflights itself, before any route runs.
 */
#include "tools/signal/cors.h"

#include <algorithm>

namespace quillon::sigserver {

void allowOrigins(httplib::Server& srv, std::vector<std::string> origins) {
  if (origins.empty()) return;
  srv.set_pre_routing_handler(
      [origins = std::move(origins)](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        std::string origin = req.get_header_value("Origin");
        // Matching is exact text comparison with the Origin header; a request without one never
        // matches.
        bool allowed = std::find(origins.begin(), origins.end(), origin) != origins.end();
        if (allowed) {
          res.set_header("Access-Control-Allow-Origin", origin);
          res.set_header("Access-Control-Expose-Headers", "Retry-After, X-Agent-State-Version");
        }
        // Set on every answer, allowed or not, because the headers depend on the request's Origin.
        res.set_header("Vary", "Origin");
        // Other requests go on to routing whatever their origin; the browser withholds the answer
        // from a page only when no allow header came.
        if (req.method != "OPTIONS") return R::Unhandled;
        if (!allowed) {
          res.status = 403;
          res.set_content("origin not allowed", "text/plain; charset=utf-8");
          return R::Handled;
        }
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        // Browsers may reuse this preflight answer for 600 seconds.
        res.set_header("Access-Control-Max-Age", "600");
        return R::Handled;
      });
}

}  // namespace quillon::sigserver
