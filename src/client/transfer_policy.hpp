// The rules one lookup follows, apart from curl's sockets: which requests go
// out and through which proxy, what an answer head means, and which time
// bound runs. Fed with events, they answer with decisions, so they can be
// tested as tables.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cellar {

// The proxy settings, as the environment gives them: empty for none.
struct proxy_environment {
    std::string https_proxy;  // HTTPS_PROXY, or https_proxy when that is unset or empty
    std::string http_proxy;   // HTTP_PROXY, or http_proxy
    std::string no_proxy;     // NO_PROXY, or no_proxy
    bool cgi = false;         // REQUEST_METHOD is set (and not empty)

    static proxy_environment from_process();
};

// True when `host` is listed in a NO_PROXY value: "*", the host itself, or a
// domain it is in; case-insensitive, brackets and an entry's port ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The host of an absolute URL, "" when it does not parse.
std::string url_host(const std::string& url);

// `reference` (a Location value) resolved against `base`; unparsable gives
// the reference as it is, and the next request fails on it.
std::string resolve_reference(const std::string& base, const std::string& reference);

// `url` with the dot segments of its path ("." and ".." written as such)
// resolved as RFC 3986 5.2.4 says; escaped ones (%2E) are data and stay,
// as does everything before the path and from "?" or "#" on. Curl is then
// told to send the path as it is: libcurl 8 would also resolve escaped dots.
std::string without_dot_segments(std::string_view url);

// The proxy for one request: HTTPS_PROXY's for an https URL, HTTP_PROXY's for
// an http URL, none for any other scheme. Under CGI a proxied plain-HTTP
// request is refused (the proxy setting may come from the visitor's Proxy
// field), unless NO_PROXY names the host. NO_PROXY itself is left to curl.
struct proxy_choice {
    std::string proxy;  // "" for none
    bool refused = false;
};
proxy_choice choose_proxy(const proxy_environment& proxies, const std::string& url);

// What one answer head means for the lookup.
enum class head_verdict {
    informational,  // 1xx: the real head follows
    redirect,       // 301, 302, 303, 307 or 308 with a Location: followed, its body dropped
    answer,         // anything else: the service's answer
};

// The requests of one lookup: its own URL, then one request per followed
// redirect, at most `max_requests` in all, so that an answer to the last of
// them that is again a redirect fails the lookup.
class redirect_policy {
public:
    redirect_policy(std::string url, int max_requests);

    struct request {
        boost::system::error_code error;  // set when the lookup ends here instead
        std::string_view url;             // current_url(), until the next request
        std::string proxy;                // "" for none
    };
    // The lookup's own request; once.
    request first(const proxy_environment& proxies);
    // The request after a redirect (redirecting() holds, its transfer ended well).
    request follow(const proxy_environment& proxies);

    // One header line of the current request's answer, with its line end.
    // True at the blank line that ends a head to be judged.
    bool header_line(std::string_view line);
    // Judges the head just ended by its status.
    head_verdict judge(long status);

    bool redirecting() const noexcept { return redirecting_; }  // the answer read is a redirect
    bool answered() const noexcept { return answered_; }        // the final head has come
    int requests_sent() const noexcept { return requests_sent_; }
    const std::string& current_url() const noexcept { return hop_url_; }  // of the last request sent

private:
    request send(std::string url, const proxy_environment& proxies);

    std::string url_;  // the lookup's own, until its request goes
    int max_requests_;
    int requests_sent_ = 0;
    std::string hop_url_;   // of the request being answered
    std::string location_;  // of the head being read
    std::string next_url_;  // where the redirect read leads
    bool redirecting_ = false;
    bool answered_ = false;
};

// The one time bound that runs for a lookup: the head bound from the start
// to the final answer head (redirects included), then the stall bound,
// restarted by the head and by every body piece, suspended while the reader
// is behind, gone once the lookup has ended.
class deadline_policy {
public:
    using clock = std::chrono::steady_clock;

    struct bounds {
        std::chrono::milliseconds head;
        std::chrono::milliseconds stall;
    };
    explicit deadline_policy(bounds b) noexcept : bounds_(b) {}

    void start(clock::time_point now) noexcept { due_ = now + bounds_.head; }
    // The final head, or a body piece: the stall bound starts again.
    void progress(clock::time_point now) noexcept {
        head_seen_ = true;
        due_ = now + bounds_.stall;
    }
    void pause() noexcept { due_.reset(); }
    void resume(clock::time_point now) noexcept { due_ = now + bounds_.stall; }
    void stop() noexcept { due_.reset(); }

    std::optional<clock::time_point> due() const noexcept { return due_; }
    // head_timeout or body_stalled once `now` has reached the running bound;
    // empty before it, and when no bound runs.
    boost::system::error_code expired(clock::time_point now) const noexcept;

private:
    bounds bounds_;
    std::optional<clock::time_point> due_;
    bool head_seen_ = false;
};

}  // namespace cellar
