// The /geo endpoint: the visitor's address, its lookup URL, and the handler
// that streams the geolocation service's answer back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.hpp"
#include "client/lookup_report.hpp"
#include "http/response.hpp"

namespace cellar {

// The visitor address from the first X-Forwarded-For value (nullopt when
// the request has none) or else the peer "host:port": the last non-empty
// element of a comma list, a bare IPv6 address whole, otherwise cut at the
// last colon; then "[" and "]" trimmed at both ends.
std::string visitor_address(std::optional<std::string_view> forwarded, std::string_view peer);

// `text` percent-encoded as one path segment: letters, digits and "-._~:"
// kept, every other byte %XX; "." and ".." become %2E and %2E%2E.
std::string escape_path_segment(std::string_view text);

// base + "/" + the escaped address + "/json/".
std::string geo_lookup_url(std::string_view base, std::string_view address);

// GEO_API_BASE, or "https://ipapi.co" when it is unset or empty.
std::string geo_api_base();

// The body answered when the service gives no answer (status 502).
inline constexpr std::string_view geo_failed_message = R"({"error":"geo failed"})";

// The service's body is collected up to this many bytes before the head goes.
inline constexpr std::size_t geo_head_collect = 512;

// The /geo handler over `client` (which must outlive it) and a base address;
// failed lookups and the service's non-2xx answers are counted in `report`
// (by default one writing to the log, naming the base address's host).
handler_fn make_geo_handler(http_client& client, std::string base, std::shared_ptr<lookup_report> report = {});

}  // namespace cellar
