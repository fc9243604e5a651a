// Cross-origin access for web pages that signal through this server: only
// the origins named in the settings may call it from a browser.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

namespace quillon::sigserver {

// Lets pages from `origins` (exact "scheme://host[:port]" texts) call the
// server: their requests get Access-Control-Allow-Origin with their own
// origin, and their preflight requests are answered. Preflights from other
// origins are refused with 403 and no access header. With no origins nothing
// is added.
void allowOrigins(httplib::Server& srv, std::vector<std::string> origins);

}  // namespace quillon::sigserver
