// libcurl multi <-> Asio glue. Four callbacks carry it:
//   on_socket   curl names a socket and the readiness it wants: arm (and keep
//               re-arming) Asio waits until curl says CURL_POLL_REMOVE;
//   on_timer    curl asks for a timeout: 0 is posted, never run inline;
//   on_ready    a wait completed: curl_multi_socket_action for that socket;
//   drain       after every action, curl_multi_info_read for finished transfers.
// Per-socket state is shared with its pending waits, so a wait completing
// after the removal finds the state alive and marked removed.
// Redirects are followed here, one transfer per hop, so that each hop gets the
// proxy of its own scheme and the request count is exact.
#include "client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "http/text.hpp"

namespace cellar {

namespace {

class client_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_client"; }
    std::string message(int v) const override {
        switch (static_cast<http_client_errc>(v)) {
        case http_client_errc::too_many_redirects:
            return "too many redirects";
        case http_client_errc::head_timeout:
            return "no answer head in time";
        case http_client_errc::body_stalled:
            return "answer body stalled";
        case http_client_errc::proxy_refused:
            return "plain-HTTP proxy refused under CGI";
        }
        return "unknown http_client error";
    }
};

class curl_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int v) const override { return curl_easy_strerror(static_cast<CURLcode>(v)); }
};

error_code curl_error(CURLcode c) { return {static_cast<int>(c), curl_category()}; }

// Multi-handle calls fail only on misuse or exhaustion: programming errors.
// Not for use inside curl's callbacks, where an exception cannot pass.
void check(CURLMcode code, const char* call) {
    if (code != CURLM_OK) throw std::runtime_error(std::string(call) + ": " + curl_multi_strerror(code));
}
void check(CURLcode code, const char* call) {
    if (code != CURLE_OK) throw std::runtime_error(std::string(call) + ": " + curl_easy_strerror(code));
}

// Easy-handle options: the first failure is kept, with the option's name.
struct easy_options {
    CURL* easy;
    CURLcode failure = CURLE_OK;
    const char* failed_option = nullptr;

    template <typename T>
    void set(CURLoption option, T value, const char* name) {
        if (failure != CURLE_OK) return;
        CURLcode c = curl_easy_setopt(easy, option, value);
        if (c != CURLE_OK) {
            failure = c;
            failed_option = name;
        }
    }
};

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string first_set(const char* upper, const char* lower) {
    std::string v = environment(upper);
    return v.empty() ? environment(lower) : v;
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

// `reference` (a Location value) resolved against `base`; unparsable gives
// the reference as it is, and the next request fails on it.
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

std::string user_agent() {
    return std::string("cellar6310-web libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

struct process_settings {
    proxy_environment proxies;
    std::string ca_file;
    std::string ca_dir;
};

}  // namespace

const boost::system::error_category& http_client_category() {
    static const client_category_impl c;
    return c;
}

const boost::system::error_category& curl_category() {
    static const curl_category_impl c;
    return c;
}

error_code make_error_code(http_client_errc e) { return {static_cast<int>(e), http_client_category()}; }

proxy_environment proxy_environment::from_process() {
    proxy_environment p;
    p.https_proxy = first_set("HTTPS_PROXY", "https_proxy");
    p.http_proxy = first_set("HTTP_PROXY", "http_proxy");
    p.no_proxy = first_set("NO_PROXY", "no_proxy");
    p.cgi = !environment("REQUEST_METHOD").empty();
    return p;
}

bool no_proxy_matches(const std::string& no_proxy, const std::string& host_in) {
    std::string_view host = host_in;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view list = no_proxy;
    while (!list.empty()) {
        auto end = list.find_first_of(", ");
        std::string_view entry = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A port in the entry does not narrow the match here.
        if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon)
            entry = entry.substr(0, colon);
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (iequals(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            iequals(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

namespace detail {

// A handler with its arguments, posted to the caller. Move-only on purpose:
// any_completion_handler would otherwise be "copied" by wrapping itself.
template <typename Signature, typename... Args>
struct bound_completion {
    net::any_completion_handler<Signature> handler;
    std::tuple<Args...> args;

    bound_completion(net::any_completion_handler<Signature> h, Args... a)
        : handler(std::move(h)), args(std::move(a)...) {}
    bound_completion(bound_completion&&) = default;
    bound_completion(const bound_completion&) = delete;
    void operator()() { std::apply(std::move(handler), std::move(args)); }
};

template <typename Signature>
struct waiter {
    net::any_completion_handler<Signature> handler;
    net::any_io_executor work;  // keeps the caller's executor from running out of work

    waiter() = default;
    waiter(net::any_completion_handler<Signature> h, net::any_io_executor w)
        : handler(std::move(h)), work(std::move(w)) {}
    waiter(waiter&&) = default;
    // any_completion_handler's own move assignment recurses (Boost 1.81): swap.
    waiter& operator=(waiter&& o) noexcept {
        handler = nullptr;
        handler.swap(o.handler);
        work = std::move(o.work);
        return *this;
    }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    explicit operator bool() const { return static_cast<bool>(handler); }

    template <typename... Args>
    void complete(Args... args) {
        auto ex = std::move(work);
        work = {};
        net::post(ex, bound_completion<Signature, Args...>(std::move(handler), std::move(args)...));
        handler = nullptr;
    }
};

template <typename Signature>
waiter<Signature> make_waiter(net::any_completion_handler<Signature> h, const net::any_io_executor& ex) {
    return {std::move(h), net::prefer(ex, net::execution::outstanding_work.tracked)};
}

struct client_state;

struct transfer : std::enable_shared_from_this<transfer> {
    explicit transfer(net::any_io_executor ex) : timer(ex) {}

    client_state* owner = nullptr;
    CURL* easy = nullptr;
    bool in_multi = false;
    bool released = false;
    std::string url;
    int requests_sent = 0;

    // This hop answered with a redirect to `next_url`: its body is dropped.
    bool redirect_hop = false;
    std::string next_url;
    std::string location;  // of the head being read
    std::string hop_url;

    bool head_known = false;
    long status = 0;
    bool finished = false;
    error_code end;  // eof or the failure, once finished

    std::string buffer;
    bool paused = false;

    // One timer serves the head bound and then the stall bound: a wait that
    // completes before `deadline` re-arms for it instead of firing.
    net::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool timer_armed = false;

    waiter<void(error_code, long)> head_waiter;
    waiter<void(error_code, std::string)> data_waiter;
};

struct socket_watch {
    explicit socket_watch(net::any_io_executor ex, curl_socket_t fd) : descriptor(ex, fd) {}
    net::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

struct client_state : std::enable_shared_from_this<client_state> {
    client_state(net::any_io_executor ex, http_client_limits l) : executor(ex), limits(l), multi_timer(ex) {}

    net::any_io_executor executor;
    http_client_limits limits;
    CURLM* multi = nullptr;
    net::steady_timer multi_timer;
    std::unordered_set<std::shared_ptr<transfer>> transfers;
    std::unordered_set<std::shared_ptr<socket_watch>*> watches;
    std::atomic<std::size_t> in_flight{0};
    bool settings_read = false;
    bool closed = false;
    process_settings settings;
    std::string agent = user_agent();

    void open() {
        static std::once_flag global;
        std::call_once(global, [] {
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
        });
        multi = curl_multi_init();
        if (!multi) throw std::runtime_error("curl_multi_init failed");
        check(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &client_state::on_socket), "CURLMOPT_SOCKETFUNCTION");
        check(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this), "CURLMOPT_SOCKETDATA");
        check(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &client_state::on_timer), "CURLMOPT_TIMERFUNCTION");
        check(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this), "CURLMOPT_TIMERDATA");
        check(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limits.max_idle_connections), "CURLMOPT_MAXCONNECTS");
        check(curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}), "CURLMOPT_PIPELINING");
    }

    // Runs on the executor, or with the executor stopped (tests tearing down).
    void close() {
        closed = true;
        if (!multi) return;
        for (auto& t : transfers) {
            detach(*t);
            t->released = true;
        }
        transfers.clear();
        multi_timer.cancel();
        // The pooled connections close inside the cleanup; their watches are
        // forgotten here rather than through callbacks into a dying handle.
        check(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr), "CURLMOPT_SOCKETFUNCTION");
        check(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr), "CURLMOPT_TIMERFUNCTION");
        check(curl_multi_cleanup(multi), "curl_multi_cleanup");
        multi = nullptr;
        for (auto* slot : watches) {
            (*slot)->removed = true;
            (*slot)->descriptor.release();
            delete slot;
        }
        watches.clear();
    }

    // ---- the four callbacks -------------------------------------------------

    // Failures here return -1, which makes curl fail the transfers concerned.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void* socket_ptr) noexcept {
        try {
            return static_cast<client_state*>(self_ptr)->watch(fd, what,
                                                               static_cast<std::shared_ptr<socket_watch>*>(socket_ptr));
        } catch (const std::exception&) {
            return -1;
        }
    }

    int watch(curl_socket_t fd, int what, std::shared_ptr<socket_watch>* slot) {
        if (what == CURL_POLL_REMOVE) {
            if (slot) {
                auto& w = **slot;
                w.removed = true;
                // curl closes the descriptor itself; only forget it here.
                w.descriptor.release();
                watches.erase(slot);
                delete slot;
                if (curl_multi_assign(multi, fd, nullptr) != CURLM_OK) return -1;
            }
            return 0;
        }
        if (!slot) {
            slot = new std::shared_ptr<socket_watch>(std::make_shared<socket_watch>(executor, fd));
            watches.insert(slot);
            if (curl_multi_assign(multi, fd, slot) != CURLM_OK) return -1;
        }
        (*slot)->wanted = what;
        arm(*slot, fd);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self_ptr) noexcept {
        try {
            static_cast<client_state*>(self_ptr)->schedule(timeout_ms);
            return 0;
        } catch (const std::exception&) {
            return -1;
        }
    }

    void schedule(long timeout_ms) {
        if (timeout_ms < 0) {
            multi_timer.cancel();
        } else if (timeout_ms == 0) {
            // Never act inline: curl may be inside one of its own calls.
            net::post(executor, [s = shared_from_this()] { s->act(CURL_SOCKET_TIMEOUT, 0); });
        } else {
            multi_timer.expires_after(std::chrono::milliseconds(timeout_ms));
            multi_timer.async_wait([s = shared_from_this()](error_code ec) {
                if (!ec) s->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
    }

    void arm(const std::shared_ptr<socket_watch>& w, curl_socket_t fd) {
        if ((w->wanted & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                                     [s = shared_from_this(), w, fd](error_code ec) { s->on_ready(w, fd, ec, true); });
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(net::posix::descriptor_base::wait_write,
                                     [s = shared_from_this(), w, fd](error_code ec) { s->on_ready(w, fd, ec, false); });
        }
    }

    void on_ready(const std::shared_ptr<socket_watch>& w, curl_socket_t fd, error_code ec, bool read) {
        (read ? w->reading : w->writing) = false;
        if (w->removed || !multi) return;
        const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(w->wanted & flag)) return;  // curl stopped wanting it meanwhile
        act(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        if (!w->removed && multi) arm(w, fd);
    }

    void act(curl_socket_t fd, int events) {
        if (!multi) return;
        int running = 0;
        check(curl_multi_socket_action(multi, fd, events, &running), "curl_multi_socket_action");
        drain();
    }

    void drain() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            transfer* raw = nullptr;
            check(curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw), "CURLINFO_PRIVATE");
            const CURLcode result = msg->data.result;
            // `msg` is invalid once handles change: copy out first.
            on_done(*raw, result);
        }
    }

    // ---- transfers ----------------------------------------------------------

    void start(const std::shared_ptr<transfer>& t) {
        if (closed) return;
        // The multi handle (and curl's own wake-up sockets) exist from the
        // first lookup on, like the settings read from the environment.
        if (!multi) open();
        if (!settings_read) {
            settings_read = true;
            settings.proxies = proxy_environment::from_process();
            settings.ca_file = environment("SSL_CERT_FILE");
            settings.ca_dir = environment("SSL_CERT_DIR");
        }
        transfers.insert(t);
        t->owner = this;
        t->easy = curl_easy_init();
        if (!t->easy) return fail(*t, curl_error(CURLE_OUT_OF_MEMORY));
        easy_options o{t->easy};
        o.set(CURLOPT_PRIVATE, static_cast<void*>(t.get()), "CURLOPT_PRIVATE");
        o.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
        o.set(CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
        o.set(CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
        o.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
        o.set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS}, "CURLOPT_HTTP_VERSION");
        o.set(CURLOPT_PIPEWAIT, 1L, "CURLOPT_PIPEWAIT");
        o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()),
              "CURLOPT_CONNECTTIMEOUT_MS");
        o.set(CURLOPT_TCP_KEEPALIVE, 1L, "CURLOPT_TCP_KEEPALIVE");
        o.set(CURLOPT_TCP_KEEPIDLE, 30L, "CURLOPT_TCP_KEEPIDLE");
        o.set(CURLOPT_TCP_KEEPINTVL, 30L, "CURLOPT_TCP_KEEPINTVL");
        o.set(CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idle_close_after.count()), "CURLOPT_MAXAGE_CONN");
        o.set(CURLOPT_ACCEPT_ENCODING, "gzip", "CURLOPT_ACCEPT_ENCODING");
        o.set(CURLOPT_USERAGENT, agent.c_str(), "CURLOPT_USERAGENT");
        o.set(CURLOPT_HTTPHEADER, no_accept_header(), "CURLOPT_HTTPHEADER");
        o.set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
        o.set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
        if (!settings.ca_file.empty()) {
            o.set(CURLOPT_CAINFO, settings.ca_file.c_str(), "CURLOPT_CAINFO");
            o.set(CURLOPT_PROXY_CAINFO, settings.ca_file.c_str(), "CURLOPT_PROXY_CAINFO");
        }
        if (!settings.ca_dir.empty()) {
            o.set(CURLOPT_CAPATH, settings.ca_dir.c_str(), "CURLOPT_CAPATH");
            o.set(CURLOPT_PROXY_CAPATH, settings.ca_dir.c_str(), "CURLOPT_PROXY_CAPATH");
        }
        o.set(CURLOPT_NOPROXY, settings.proxies.no_proxy.c_str(), "CURLOPT_NOPROXY");
        // The proxy's own CONNECT answer must not look like the service's head.
        o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "CURLOPT_SUPPRESS_CONNECT_HEADERS");
        o.set(CURLOPT_HEADERFUNCTION, &client_state::on_header, "CURLOPT_HEADERFUNCTION");
        o.set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()), "CURLOPT_HEADERDATA");
        o.set(CURLOPT_WRITEFUNCTION, &client_state::on_write, "CURLOPT_WRITEFUNCTION");
        o.set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()), "CURLOPT_WRITEDATA");
        if (o.failure != CURLE_OK) return fail(*t, curl_error(o.failure));

        arm_deadline(t, limits.head_timeout);
        start_hop(*t, t->url);
    }

    static curl_slist* no_accept_header() {
        // curl adds "Accept: */*" by itself; the service gets no more than it needs.
        static curl_slist* list = curl_slist_append(nullptr, "Accept:");
        return list;
    }

    void start_hop(transfer& t, const std::string& url) {
        t.redirect_hop = false;
        t.next_url.clear();
        t.location.clear();
        t.hop_url = url;
        ++t.requests_sent;
        std::string proxy;
        if (istarts_with(url, "https://")) {
            proxy = settings.proxies.https_proxy;
        } else if (istarts_with(url, "http://")) {
            proxy = settings.proxies.http_proxy;
            if (!proxy.empty() && settings.proxies.cgi && !no_proxy_matches(settings.proxies.no_proxy, url_host(url)))
                return fail(t, http_client_errc::proxy_refused);
        }
        easy_options o{t.easy};
        o.set(CURLOPT_URL, url.c_str(), "CURLOPT_URL");
        // Empty means no proxy, and keeps curl from reading the environment itself.
        o.set(CURLOPT_PROXY, proxy.c_str(), "CURLOPT_PROXY");
        if (o.failure != CURLE_OK) return fail(t, curl_error(o.failure));
        if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) return fail(t, curl_error(CURLE_FAILED_INIT));
        t.in_multi = true;
    }

    void on_done(transfer& t, CURLcode result) {
        if (t.redirect_hop && result == CURLE_OK) {
            detach_from_multi(t);
            if (t.requests_sent >= limits.max_requests) return fail(t, http_client_errc::too_many_redirects);
            std::string next = std::move(t.next_url);
            return start_hop(t, next);
        }
        if (result != CURLE_OK) return fail(t, curl_error(result));
        if (!t.head_known) return fail(t, curl_error(CURLE_WEIRD_SERVER_REPLY));
        finish(t, net::error::eof);
    }

    // Header and body callbacks: returning less than n fails the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
        try {
            return header_line(*static_cast<transfer*>(user), data, size * count);
        } catch (const std::exception&) {
            return 0;
        }
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
        try {
            return body_bytes(*static_cast<transfer*>(user), data, size * count);
        } catch (const std::exception&) {
            return 0;
        }
    }

    static size_t header_line(transfer& t, char* data, size_t n) {
        // Trailer fields after a body belong to no head.
        if (t.head_known || t.redirect_hop) return n;
        std::string_view line(data, n);
        if (istarts_with(line, "location:")) {
            line.remove_prefix(9);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
            t.location = trim(line);
            return n;
        }
        if (line != "\r\n" && line != "\n") return n;
        // End of one head: informational heads are skipped, redirects noted.
        long code = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
        std::string location = std::exchange(t.location, {});
        if (code >= 100 && code < 200) return n;
        if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.empty()) {
            t.redirect_hop = true;
            t.next_url = resolve_reference(t.hop_url, location);
            return n;
        }
        t.owner->on_head(t, code);
        return n;
    }

    static size_t body_bytes(transfer& t, char* data, size_t n) {
        if (t.redirect_hop) return n;
        if (!t.buffer.empty() && t.buffer.size() + n > t.owner->limits.buffer_limit) {
            // The reader is slow: curl keeps this piece and offers it again on resume.
            t.paused = true;
            t.timer_armed = false;
            t.timer.cancel();
            return CURL_WRITEFUNC_PAUSE;
        }
        t.buffer.append(data, n);
        t.owner->on_body_progress(t);
        return n;
    }

    void on_head(transfer& t, long code) {
        t.head_known = true;
        t.status = code;
        if (t.head_waiter) t.head_waiter.complete(error_code{}, code);
        restart_stall_bound(t);
    }

    void on_body_progress(transfer& t) {
        restart_stall_bound(t);
        if (t.data_waiter) t.data_waiter.complete(error_code{}, std::exchange(t.buffer, {}));
    }

    void restart_stall_bound(transfer& t) { arm_deadline(t.shared_from_this(), limits.body_stall_timeout); }

    void arm_deadline(const std::shared_ptr<transfer>& t, std::chrono::milliseconds after) {
        t->deadline = std::chrono::steady_clock::now() + after;
        // A later deadline is picked up by the pending wait; an earlier one re-arms.
        if (t->timer_armed && t->timer.expiry() <= t->deadline) return;
        t->timer_armed = true;
        wait_deadline(t);
    }

    void wait_deadline(const std::shared_ptr<transfer>& t) {
        t->timer.expires_at(t->deadline);
        t->timer.async_wait([s = shared_from_this(), t](error_code ec) {
            if (ec || t->released || t->finished || !t->timer_armed) return;
            if (std::chrono::steady_clock::now() < t->deadline) return s->wait_deadline(t);
            t->timer_armed = false;
            // Before the head this is the head bound, after it the stall bound.
            s->fail(*t, t->head_known ? http_client_errc::body_stalled : http_client_errc::head_timeout);
        });
    }

    void fail(transfer& t, error_code ec) {
        detach_from_multi(t);
        if (t.finished) return;
        if (!t.head_known) {
            t.finished = true;
            t.end = ec;
            if (t.head_waiter) t.head_waiter.complete(ec, 0L);
            return;
        }
        finish(t, ec);
    }
    void fail(transfer& t, http_client_errc e) { fail(t, make_error_code(e)); }

    void finish(transfer& t, error_code end) {
        detach_from_multi(t);
        t.finished = true;
        t.end = end;
        t.timer_armed = false;
        t.timer.cancel();
        if (t.data_waiter && t.buffer.empty()) t.data_waiter.complete(end, std::string{});
    }

    void detach_from_multi(transfer& t) {
        if (t.in_multi) {
            check(curl_multi_remove_handle(multi, t.easy), "curl_multi_remove_handle");
            t.in_multi = false;
        }
    }

    void detach(transfer& t) {
        detach_from_multi(t);
        t.timer_armed = false;
        t.timer.cancel();
        if (t.easy) {
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
    }

    void release(const std::shared_ptr<transfer>& t) {
        if (t->released) return;
        t->released = true;
        if (multi) detach(*t);
        transfers.erase(t);
        in_flight.fetch_sub(1);
    }

    // ---- caller requests, on the executor -----------------------------------

    void wait_head(const std::shared_ptr<transfer>& t, waiter<void(error_code, long)> w) {
        if (t->head_known) return w.complete(error_code{}, t->status);
        if (t->finished) return w.complete(t->end, 0L);
        t->head_waiter = std::move(w);
    }

    void read_some(const std::shared_ptr<transfer>& t, waiter<void(error_code, std::string)> w) {
        if (!t->buffer.empty()) {
            w.complete(error_code{}, std::exchange(t->buffer, {}));
            resume(*t);
            return;
        }
        if (t->finished || !t->head_known)
            return w.complete(t->finished ? t->end : net::error::operation_aborted, std::string{});
        t->data_waiter = std::move(w);
        resume(*t);
    }

    void resume(transfer& t) {
        if (!t.paused || t.finished || !t.easy) return;
        t.paused = false;
        restart_stall_bound(t);
        // May deliver the held piece at once through on_write.
        CURLcode c = curl_easy_pause(t.easy, CURLPAUSE_CONT);
        if (c != CURLE_OK) fail(t, curl_error(c));
    }
};

}  // namespace detail

// ---- caller side --------------------------------------------------------------

http_response::http_response(std::shared_ptr<detail::client_state> client, std::shared_ptr<detail::transfer> t)
    : client_(std::move(client)), transfer_(std::move(t)) {}

http_response::~http_response() {
    net::post(client_->executor, [c = client_, t = transfer_] { c->release(t); });
}

net::any_io_executor http_response::client_executor() const { return client_->executor; }

void http_response::start_wait_head(net::any_completion_handler<void(error_code, long)> handler,
                                    net::any_io_executor ex) {
    auto w = detail::make_waiter(std::move(handler), ex);
    net::post(client_->executor,
              [c = client_, t = transfer_, w = std::move(w)]() mutable { c->wait_head(t, std::move(w)); });
}

void http_response::start_read_some(net::any_completion_handler<void(error_code, std::string)> handler,
                                    net::any_io_executor ex) {
    auto w = detail::make_waiter(std::move(handler), ex);
    net::post(client_->executor,
              [c = client_, t = transfer_, w = std::move(w)]() mutable { c->read_some(t, std::move(w)); });
}

http_client::http_client(net::any_io_executor executor, http_client_limits limits)
    : state_(std::make_shared<detail::client_state>(executor, limits)) {}

http_client::~http_client() { state_->close(); }

std::unique_ptr<http_response> http_client::get(std::string url) {
    auto t = std::make_shared<detail::transfer>(state_->executor);
    t->url = std::move(url);
    state_->in_flight.fetch_add(1);
    net::post(state_->executor, [s = state_, t] { s->start(t); });
    return std::make_unique<http_response>(state_, t);
}

std::size_t http_client::transfers_in_flight() const { return state_->in_flight.load(); }

}  // namespace cellar
