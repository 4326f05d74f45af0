#include "client/transfer_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/text.hpp"
#include "client/errors.hpp"

namespace cellar {

namespace {

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string first_set(const char* upper, const char* lower) {
    std::string v = environment(upper);
    return v.empty() ? environment(lower) : v;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

proxy_environment proxy_environment::from_process() {
    proxy_environment p;
    p.https_proxy = first_set("HTTPS_PROXY", "https_proxy");
    p.http_proxy = first_set("HTTP_PROXY", "http_proxy");
    p.no_proxy = first_set("NO_PROXY", "no_proxy");
    p.cgi = !environment("REQUEST_METHOD").empty();
    return p;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the list, then what is looked up in it
bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
    host = unbracketed(host);
    std::string_view list = no_proxy;
    while (!list.empty()) {
        // Entries are separated by commas or blanks.
        const auto end = list.find_first_of(", ");
        std::string_view entry = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A port in the entry does not narrow the match here.
        if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon)
            entry = entry.substr(0, colon);
        entry = unbracketed(entry);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (iequals(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            iequals(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

std::string url_host(const std::string& url) {
    CURLU* u = curl_url();
    std::string host;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    return host;
}

std::string resolve_reference(const std::string& base, const std::string& reference) {
    CURLU* u = curl_url();
    std::string out = reference;
    if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            curl_free(full);
        }
    }
    curl_url_cleanup(u);
    return out;
}

std::string without_dot_segments(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto path_at = url.find_first_of("/?#", scheme + 3);
    if (path_at == std::string_view::npos || url[path_at] != '/') return std::string(url);
    const auto path_end = std::min(url.find_first_of("?#", path_at), url.size());
    std::string_view in = url.substr(path_at, path_end - path_at);
    if (in.find("/.") == std::string_view::npos) return std::string(url);
    // The output buffer of RFC 3986 5.2.4; `in` always starts with "/" here.
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const auto last = out.rfind('/');
            out.resize(last == std::string::npos ? 0 : last);
        } else {
            const auto next = in.find('/', 1);
            out += in.substr(0, next);
            in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
        }
    }
    std::string result(url.substr(0, path_at));
    result += out;
    result += url.substr(path_end);
    return result;
}

proxy_choice choose_proxy(const proxy_environment& proxies, const std::string& url) {
    if (istarts_with(url, "https://")) return {proxies.https_proxy, false};
    if (!istarts_with(url, "http://")) return {};
    if (!proxies.http_proxy.empty() && proxies.cgi && !no_proxy_matches(proxies.no_proxy, url_host(url)))
        return {"", true};
    return {proxies.http_proxy, false};
}

// ---- redirects ------------------------------------------------------------------

redirect_policy::redirect_policy(std::string url, int max_requests)
    : url_(std::move(url)), max_requests_(max_requests) {}

redirect_policy::request redirect_policy::first(const proxy_environment& proxies) {
    return send(std::move(url_), proxies);
}

redirect_policy::request redirect_policy::follow(const proxy_environment& proxies) {
    if (requests_sent_ >= max_requests_) return {make_error_code(http_client_errc::too_many_redirects), {}, {}};
    return send(std::exchange(next_url_, {}), proxies);
}

redirect_policy::request redirect_policy::send(std::string url, const proxy_environment& proxies) {
    redirecting_ = false;
    next_url_.clear();
    location_.clear();
    hop_url_ = std::move(url);
    ++requests_sent_;
    proxy_choice choice = choose_proxy(proxies, hop_url_);
    if (choice.refused) return {make_error_code(http_client_errc::proxy_refused), {}, {}};
    return {{}, hop_url_, std::move(choice.proxy)};
}

bool redirect_policy::header_line(std::string_view line) {
    // Trailer fields after a body belong to no head.
    if (answered_ || redirecting_) return false;
    if (istarts_with(line, "location:")) {
        line.remove_prefix(9);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        location_ = trim(line);
        return false;
    }
    return line == "\r\n" || line == "\n";
}

head_verdict redirect_policy::judge(long status) {
    std::string location = std::exchange(location_, {});
    if (status >= 100 && status < 200) return head_verdict::informational;
    if (is_redirect_status(status) && !location.empty()) {
        redirecting_ = true;
        next_url_ = resolve_reference(hop_url_, location);
        return head_verdict::redirect;
    }
    answered_ = true;
    return head_verdict::answer;
}

// ---- deadlines ------------------------------------------------------------------

boost::system::error_code deadline_policy::expired(clock::time_point now) const noexcept {
    if (!due_ || now < *due_) return {};
    // Before the head this is the head bound, after it the stall bound.
    return make_error_code(head_seen_ ? http_client_errc::body_stalled : http_client_errc::head_timeout);
}

}  // namespace cellar
