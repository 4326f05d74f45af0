// Transfers on the curl glue: each GET is one easy handle, set up once and
// sent again for every redirect, so that each request gets the proxy of its
// own scheme and the request count is exact (the policy decides; this file
// carries it out). Body bytes wait in a bounded buffer for the caller, and
// the transfer pauses when the caller falls behind.
//
// The client is one core (limits, the easy handles' set-up with the share
// of TLS sessions and name lookups: easy_pool.hpp) and parts that each
// drive a multi handle on one loop, with a pool of spare easy handles:
// one part on every loop that asks for lookups, and no thread of its own.
// Curl's connection cache cannot be shared between threads, so each part
// keeps the connections of its own lookups; a resumed TLS session makes a
// part's first connection as cheap as a reused one.
#include "client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <list>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "client/admission.hpp"
#include "client/curl_glue.hpp"
#include "client/easy_pool.hpp"
#include "client/fatal_guard.hpp"
#include "client/transfer_policy.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;

error_code curl_error(CURLcode c) { return {static_cast<int>(c), curl_category()}; }


}  // namespace

namespace detail {

// A handler with its arguments, posted to the caller, and the work counted
// on the caller's executor, which goes with the handler there: the thread
// that posts never touches the caller's loop after the post.
// Move-only on purpose: any_completion_handler would otherwise be "copied"
// by wrapping itself.
template <typename Signature, typename... Args>
struct bound_completion {
    net::any_completion_handler<Signature> handler;
    net::any_io_executor work;
    std::tuple<Args...> args;

    bound_completion(net::any_completion_handler<Signature> h, net::any_io_executor w, Args... a)
        : handler(std::move(h)), work(std::move(w)), args(std::move(a)...) {}
    bound_completion(bound_completion&&) noexcept = default;
    bound_completion(const bound_completion&) = delete;
    bound_completion& operator=(const bound_completion&) = delete;
    bound_completion& operator=(bound_completion&&) = delete;
    ~bound_completion() = default;
    void operator()() { std::apply(std::move(handler), std::move(args)); }
};

// A caller's pending completion, with work counted on its executor.
template <typename Signature>
struct waiter {
    net::any_completion_handler<Signature> handler;
    net::any_io_executor work;  // keeps the caller's executor from running out of work

    waiter() = default;
    waiter(net::any_completion_handler<Signature> h, net::any_io_executor w) noexcept
        : handler(std::move(h)), work(std::move(w)) {}
    waiter(waiter&&) noexcept = default;
    // any_completion_handler's own move assignment recurses (Boost 1.81): swap.
    waiter& operator=(waiter&& o) noexcept {
        handler = nullptr;
        handler.swap(o.handler);
        work = std::move(o.work);
        return *this;
    }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;
    ~waiter() = default;

    explicit operator bool() const noexcept { return static_cast<bool>(handler); }

    template <typename... Args>
    void complete(Args... args) {
        auto counted = std::move(work);
        work = {};
        const auto plain = net::prefer(counted, net::execution::outstanding_work.untracked);
        net::post(plain, bound_completion<Signature, Args...>(std::move(handler), std::move(counted),
                                                              std::move(args)...));
        handler = nullptr;
    }
};

template <typename Signature>
waiter<Signature> make_waiter(net::any_completion_handler<Signature> h, const net::any_io_executor& ex) {
    return {std::move(h), net::prefer(ex, net::execution::outstanding_work.tracked)};
}

struct client_state;

// What every part of one client shares.
struct client_core {
    explicit client_core(const http_client_limits& l) : limits(l) {}

    const http_client_limits limits;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<long> open_parts{0};  // parts with a multi handle, each keeping a pool

    // The idle connections one part may keep, so that all parts together
    // keep no more than the limit (curl's pool bound is per multi handle).
    long pool_share() const noexcept {
        return std::max(1L, limits.max_idle_connections / std::max(1L, open_parts.load()));
    }

    // The parts on caller loops, for closing them with the client.
    std::mutex parts_mutex;
    std::vector<std::weak_ptr<client_state>> parts;

    easy_setup setup{limits};
};

struct transfer : std::enable_shared_from_this<transfer> {
    transfer(const net::any_io_executor& ex, std::string url, const http_client_limits& limits)
        : hops(std::move(url), limits.max_requests),
          bound({.head = limits.head_timeout, .stall = limits.body_stall_timeout}),
          timer(ex) {}

    client_state* owner = nullptr;
    CURL* easy = nullptr;
    std::unique_ptr<request_url> easy_url;  // the easy handle's, travels with it
    bool released = false;
    admission<transfer>::place turn;
    redirect_policy hops;
    deadline_policy bound;

    long status = 0;
    bool finished = false;
    error_code end;  // eof or the failure, once finished

    std::string buffer;
    bool paused = false;
    bool answer_begun = false;  // a byte of the current request's answer came
    bool resent = false;        // the current request went out again once

    // One timer follows the running bound: a wait that completes before the
    // bound (moved later meanwhile) waits again instead of failing.
    net::steady_timer timer;
    bool timer_armed = false;

    waiter<void(error_code, long)> head_waiter;
    waiter<void(error_code, std::string)> data_waiter;
};

// A burst leaves the allocator holding the freed memory of every transfer;
// a part that falls idle after this many lookups gives it back.
constexpr std::size_t trim_after_lookups = 256;
constexpr std::chrono::seconds trim_when_idle_for{1};

struct client_state : std::enable_shared_from_this<client_state> {
    client_state(const net::any_io_executor& ex, std::shared_ptr<client_core> c)
        : executor(ex), core(std::move(c)), limits(core->limits), transfers(&transfer_nodes), trim_timer(ex), idle_timer(ex) {}
    ~client_state() { close(); }
    client_state(const client_state&) = delete;
    client_state& operator=(const client_state&) = delete;

    net::any_io_executor executor;
    std::shared_ptr<client_core> core;
    const http_client_limits& limits;
    std::shared_ptr<curl_glue> multi;
    // Every lookup adds and removes one: nodes come back from the pool, not malloc.
    std::pmr::unsynchronized_pool_resource transfer_nodes;
    std::pmr::unordered_set<std::shared_ptr<transfer>> transfers;  // on transfer_nodes
    bool closed = false;
    std::size_t since_trim = 0;
    net::steady_timer trim_timer;
    bool trim_armed = false;
    easy_pool easies{core->setup, &client_state::on_header, &client_state::on_write};
    admission<transfer> turns{static_cast<std::size_t>(limits.max_host_connections)};
    long pool_bound = 0;  // curl's pool bound as last set
    bool multiplexed = false;  // the last answer came over HTTP/2
    net::steady_timer idle_timer;
    bool idle_armed = false;
    clock::time_point idle_since;  // of the part: no lookup in flight from then on

    // The multi handle (and curl's own wake-up sockets) exist from the first
    // lookup on; one that cannot be made fails that lookup, and the next tries again.
    bool open(transfer& t) {
        error_code failure;
        multi = curl_glue::open(
            executor, [this](CURL* easy, error_code result) { on_done(easy, result); }, failure);
        if (!multi) {
            fail(t, failure);
            return false;
        }
        core->open_parts.fetch_add(1);
        multi->watch_pool([this] { let_pool_go(); });
        pool_bound = 0;
        bound_pool();
        require(curl_multi_setopt(multi->native(), CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}),
                "CURLMOPT_PIPELINING");
        return true;
    }

    // Curl's pool bound counts the connections in use too: one smaller than
    // the lookups in flight closes a connection after nearly every answer,
    // so the part's share of the idle bound goes up to its lookup bound.
    // Other parts opening later shrink the share, taken at the next release.
    void bound_pool() {
        const long bound = core->pool_share();
        if (bound == pool_bound) return;
        pool_bound = bound;
        require(curl_multi_setopt(multi->native(), CURLMOPT_MAXCONNECTS, bound), "CURLMOPT_MAXCONNECTS");
    }

    // With no lookup in flight, the part's connections go with its multi
    // handle (curl closes one only when it next looks for a connection):
    // when the service closed one of them, and when all have been idle for
    // the idle bound. The next lookup opens a new handle; TLS sessions and
    // names stay in the core's share.
    void let_pool_go() noexcept {
        if (closed || !multi || !transfers.empty()) return;
        multi->close();
        multi.reset();
        core->open_parts.fetch_sub(1);
    }

    void wait_idle_close() {
        if (idle_armed || !multi) return;
        idle_armed = true;
        idle_timer.expires_at(idle_since + limits.idle_close_after);
        idle_timer.async_wait(guarded([s = shared_from_this()](error_code ec) {
            s->idle_armed = false;
            if (ec || s->closed || !s->transfers.empty()) return;
            if (clock::now() < s->idle_since + s->limits.idle_close_after) return s->wait_idle_close();
            s->let_pool_go();
        }));
    }

    // Runs on the executor, or with the executor stopped (tests tearing down).
    void close() noexcept {
        closed = true;
        turns.close();  // no transfer leaving below lets another go
        for (const auto& t : transfers) {
            detach(*t);
            t->released = true;
        }
        core->in_flight.fetch_sub(transfers.size());
        const auto held = std::move(transfers);
        transfers.clear();
        easies.close();
        trim_armed = false;
        idle_armed = false;
        call_guarded([&] {
            trim_timer.cancel();
            idle_timer.cancel();
        });
        if (multi) {
            multi->close();
            core->open_parts.fetch_sub(1);
        }
        multi.reset();
        // A caller's pending completion holds its coroutine, which holds the
        // response, which holds the transfer: let go of them last, as
        // destroying one may end that caller's coroutine here and now.
        for (const auto& t : held) {
            t->head_waiter = {};
            t->data_waiter = {};
        }
    }

    // ---- transfers ----------------------------------------------------------

    void start(const std::shared_ptr<transfer>& t) {
        if (closed) return;
        if (!multi && !open(*t)) return;
        ++since_trim;
        transfers.insert(t);
        t->owner = this;
        // The bounds run from here, for a transfer that waits its turn too.
        t->bound.start(clock::now());
        track_deadline(*t);
        if (turns.enter(t, &transfer::turn)) admit(*t);
    }

    // The transfer's turn has come: to curl.
    void admit(transfer& t) {
        const process_settings& settings = core->setup.settings();
        CURLcode refused = CURLE_OK;
        t.easy = easies.take(t.easy_url, refused);
        if (!t.easy) return fail(t, curl_error(refused));
        // What differs from one transfer to the next; URL and proxy go with each request.
        easy_options o{t.easy};
        o.set(CURLOPT_PRIVATE, static_cast<void*>(&t), "CURLOPT_PRIVATE");
        o.set(CURLOPT_HEADERDATA, static_cast<void*>(&t), "CURLOPT_HEADERDATA");
        o.set(CURLOPT_WRITEDATA, static_cast<void*>(&t), "CURLOPT_WRITEDATA");
        if (o.failure != CURLE_OK) return fail(t, curl_error(o.failure));
        send(t, t.hops.first(settings.proxies));
    }

    // A transfer is done with curl, or gives up its turn: the next one goes.
    void leave(transfer& t) noexcept {
        call_guarded([&] { turns.leave(t, &transfer::turn, [this](transfer& next) { admit(next); }); });
    }

    void send(transfer& t, const redirect_policy::request& r) {
        if (r.error) return fail(t, r.error);
        if (t.easy_url->set(t.hops.current_url()) != CURLUE_OK) return fail(t, curl_error(CURLE_URL_MALFORMAT));
        easy_options o{t.easy};
        // Empty means no proxy, and keeps curl from reading the environment itself.
        o.set(CURLOPT_PROXY, r.proxy.c_str(), "CURLOPT_PROXY");
        o.set(CURLOPT_FRESH_CONNECT, 0L, "CURLOPT_FRESH_CONNECT");
        // Waiting for a connection that may multiplex pays only where one
        // does: libcurl 8 would otherwise hold lookups started together
        // behind the first one's whole answer on HTTP/1.1.
        o.set(CURLOPT_PIPEWAIT, multiplexed ? 1L : 0L, "CURLOPT_PIPEWAIT");
        if (o.failure != CURLE_OK) return fail(t, curl_error(o.failure));
        t.answer_begun = false;
        t.resent = false;
        if (auto refused = multi->add(t.easy)) fail(t, refused);
    }

    // Whether the service answered over HTTP/2 last, for the next lookups.
    void learn_version(CURL* easy) noexcept {
        long version = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
            multiplexed = version == CURL_HTTP_VERSION_2_0;
    }

    // A request that failed on a pooled connection before any byte of an
    // answer came most likely met a connection the service had closed while
    // it was idle (a closing alert still unread looks alive to curl): the GET
    // goes once more, on a connection of its own, within the same bound.
    bool resend_fresh(transfer& t, error_code result) {
        if (t.resent || t.answer_begun || result.category() != curl_category()) return false;
        long connects = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
        easy_options o{t.easy};
        o.set(CURLOPT_FRESH_CONNECT, 1L, "CURLOPT_FRESH_CONNECT");
        if (o.failure != CURLE_OK) return false;
        t.resent = true;
        if (auto refused = multi->add(t.easy)) fail(t, refused);
        return true;
    }

    // From the glue's drain: the transfer is out of the multi handle.
    void on_done(CURL* easy, error_code result) {
        transfer* t = nullptr;
        require(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t), "CURLINFO_PRIVATE");
        if (t->hops.redirecting() && !result) return send(*t, t->hops.follow(core->setup.settings().proxies));
        if (result && resend_fresh(*t, result)) return;
        if (!result) learn_version(easy);
        if (result) return fail(*t, result);
        if (!t->hops.answered()) return fail(*t, curl_error(CURLE_WEIRD_SERVER_REPLY));
        finish(*t, net::error::eof);
    }

    // Header and body callbacks: returning less than n fails the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<transfer*>(user);
        return t.owner->multi->callback<size_t>(0, [&] { return t.owner->header_line(t, {data, size * count}); });
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<transfer*>(user);
        return t.owner->multi->callback<size_t>(0, [&] { return t.owner->body_bytes(t, {data, size * count}); });
    }

    size_t header_line(transfer& t, std::string_view line) {
        t.answer_begun = true;
        if (!t.hops.header_line(line)) return line.size();
        long code = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
        if (t.hops.judge(code) == head_verdict::answer) on_head(t, code);
        return line.size();
    }

    size_t body_bytes(transfer& t, std::string_view bytes) {
        if (t.hops.redirecting()) return bytes.size();
        if (!t.buffer.empty() && t.buffer.size() + bytes.size() > limits.buffer_limit) {
            // The reader is slow: curl keeps this piece and offers it again on resume.
            t.paused = true;
            t.bound.pause();
            track_deadline(t);
            return CURL_WRITEFUNC_PAUSE;
        }
        t.buffer.append(bytes);
        t.bound.progress(clock::now());
        track_deadline(t);
        if (t.data_waiter) t.data_waiter.complete(error_code{}, std::exchange(t.buffer, {}));
        return bytes.size();
    }

    void on_head(transfer& t, long code) {
        t.status = code;
        if (t.head_waiter) t.head_waiter.complete(error_code{}, code);
        t.bound.progress(clock::now());
        track_deadline(t);
    }

    // Keeps the timer on the running bound: a later bound is picked up by the
    // pending wait, an earlier one re-arms, none cancels.
    void track_deadline(transfer& t) {
        const auto due = t.bound.due();
        if (!due) {
            if (t.timer_armed) {
                t.timer_armed = false;
                t.timer.cancel();
            }
            return;
        }
        if (t.timer_armed && t.timer.expiry() <= *due) return;
        t.timer_armed = true;
        wait_deadline(t.shared_from_this(), *due);
    }

    void wait_deadline(const std::shared_ptr<transfer>& t, clock::time_point due) {
        t->timer.expires_at(due);
        t->timer.async_wait(guarded([s = shared_from_this(), t](error_code ec) {
            if (ec || t->released || t->finished || !t->timer_armed) return;
            const auto now = clock::now();
            if (auto failure = t->bound.expired(now)) {
                t->timer_armed = false;
                return s->fail(*t, failure);
            }
            if (const auto later = t->bound.due()) s->wait_deadline(t, *later);
        }));
    }

    void fail(transfer& t, error_code ec) {
        if (multi) multi->remove(t.easy);
        if (t.finished) return;
        leave(t);
        if (!t.hops.answered()) {
            t.finished = true;
            t.end = ec;
            t.bound.stop();
            track_deadline(t);
            if (t.head_waiter) t.head_waiter.complete(ec, 0L);
            return;
        }
        finish(t, ec);
    }

    void finish(transfer& t, error_code end) {
        if (multi) multi->remove(t.easy);
        leave(t);
        t.finished = true;
        t.end = end;
        t.bound.stop();
        track_deadline(t);
        if (t.data_waiter && t.buffer.empty()) t.data_waiter.complete(end, std::string{});
    }

    void detach(transfer& t) noexcept {
        if (multi) multi->remove(t.easy);
        leave(t);
        t.bound.stop();
        t.timer_armed = false;
        call_guarded([&] { t.timer.cancel(); });
        if (t.easy) {
            easies.give_back(t.easy, std::move(t.easy_url), t.paused);
            t.easy = nullptr;
        }
    }

    void release(const std::shared_ptr<transfer>& t) {
        if (t->released) return;
        t->released = true;
        detach(*t);
        transfers.erase(t);
        core->in_flight.fetch_sub(1);
        if (!transfers.empty() || closed) return;
        if (multi) bound_pool();
        idle_since = clock::now();
        wait_idle_close();
        if (since_trim >= trim_after_lookups && !trim_armed) wait_trim();
    }

    void wait_trim() {
        trim_armed = true;
        trim_timer.expires_after(trim_when_idle_for);
        trim_timer.async_wait(guarded([s = shared_from_this()](error_code ec) {
            if (ec || !s->trim_armed) return;
            s->trim_armed = false;
            // Busy again: the next time the part falls idle it tries again.
            if (s->closed || !s->transfers.empty()) return;
            s->since_trim = 0;
            s->easies.drop();
            memory::trim_heap();
        }));
    }

    // ---- caller requests, on the executor -----------------------------------

    void wait_head(const std::shared_ptr<transfer>& t, waiter<void(error_code, long)> w) {
        if (t->hops.answered()) return w.complete(error_code{}, t->status);
        if (t->finished) return w.complete(t->end, 0L);
        t->head_waiter = std::move(w);
    }

    void read_some(const std::shared_ptr<transfer>& t, waiter<void(error_code, std::string)> w) {
        if (!t->buffer.empty()) {
            w.complete(error_code{}, std::exchange(t->buffer, {}));
            resume(*t);
            return;
        }
        if (t->finished || !t->hops.answered())
            return w.complete(t->finished ? t->end : net::error::operation_aborted, std::string{});
        t->data_waiter = std::move(w);
        resume(*t);
    }

    void resume(transfer& t) {
        if (!t.paused || t.finished || !t.easy) return;
        t.paused = false;
        t.bound.resume(clock::now());
        track_deadline(t);
        // May deliver the held piece at once through on_write.
        if (auto failure = multi->resume(t.easy)) fail(t, failure);
    }
};

// The parts of clients on one io_context, made at their first lookup there
// and closed when the io_context shuts down, before the reactor their
// sockets and timers use (which was made before them).
class loop_parts : public net::execution_context::service {
public:
    static inline net::execution_context::id id;

    // Asio shuts a context's services down newest first: the reactor and the
    // services of the parts' sockets and timers are made before this one, so
    // that they are still there when the parts close. Made on io_contexts only.
    explicit loop_parts(net::execution_context& context) : service(context) {
        auto& loop = static_cast<net::io_context&>(context);
        const net::steady_timer timer(loop);
        const net::posix::stream_descriptor descriptor(loop);
    }

    // From any thread: the part runs on the loop alone.
    std::shared_ptr<client_state> part_for(const std::shared_ptr<client_core>& core, net::io_context& loop) {
        const std::lock_guard lock(mutex_);
        for (const auto& p : parts_)
            if (p->core == core) return p;
        auto part = std::make_shared<client_state>(loop.get_executor(), core);
        {
            const std::lock_guard listed(core->parts_mutex);
            core->parts.push_back(part);
        }
        parts_.push_back(part);
        return part;
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<client_state>> closing;
        {
            const std::lock_guard lock(mutex_);
            closing.swap(parts_);
        }
        for (const auto& p : closing) p->close();
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<client_state>> parts_;
};

}  // namespace detail

// ---- caller side --------------------------------------------------------------

http_response::http_response(std::shared_ptr<detail::client_state> client, std::shared_ptr<detail::transfer> t) noexcept
    : client_(std::move(client)), transfer_(std::move(t)) {}

http_response::~http_response() {
    // Without the release the transfer would be held for ever.
    call_guarded([&] { on_client([c = client_, t = transfer_] { c->release(t); }); });
}

// At once when the caller runs on the part's own loop, else posted there.
template <typename F>
void http_response::on_client(F&& f) {
    if (const auto* loop = client_->executor.target<net::io_context::executor_type>();
        loop && loop->running_in_this_thread()) {
        call_guarded(f);
        return;
    }
    net::post(client_->executor, guarded(std::forward<F>(f)));
}

net::any_io_executor http_response::client_executor() const { return client_->executor; }

void http_response::start_wait_head(net::any_completion_handler<void(error_code, long)> handler,
                                    const net::any_io_executor& caller) {
    on_client([c = client_, t = transfer_, w = detail::make_waiter(std::move(handler), caller)]() mutable {
        c->wait_head(t, std::move(w));
    });
}

void http_response::start_read_some(net::any_completion_handler<void(error_code, std::string)> handler,
                                    const net::any_io_executor& caller) {
    on_client([c = client_, t = transfer_, w = detail::make_waiter(std::move(handler), caller)]() mutable {
        c->read_some(t, std::move(w));
    });
}

http_client::http_client(const http_client_limits& limits) : core_(std::make_shared<detail::client_core>(limits)) {}

http_client::~http_client() {
    std::vector<std::shared_ptr<detail::client_state>> parts;
    {
        const std::lock_guard lock(core_->parts_mutex);
        for (const auto& p : core_->parts)
            if (auto part = p.lock()) parts.push_back(std::move(part));
        core_->parts.clear();
    }
    for (const auto& p : parts) p->close();
}

std::unique_ptr<http_response> http_client::get(std::string url, const net::any_io_executor& loop) {
    net::io_context* context = nullptr;
    using tracked =
        decltype(net::prefer(std::declval<net::io_context::executor_type>(), net::execution::outstanding_work.tracked));
    if (const auto* plain = loop.target<net::io_context::executor_type>()) context = &plain->context();
    if (const auto* counted = loop.target<tracked>()) context = &counted->context();
    if (!context) client_fatal("a lookup needs the executor of an io_context");
    auto part = net::use_service<detail::loop_parts>(*context).part_for(core_, *context);
    auto t = std::make_shared<detail::transfer>(part->executor, std::move(url), core_->limits);
    core_->in_flight.fetch_add(1);
    if (context->get_executor().running_in_this_thread()) {
        call_guarded([&] { part->start(t); });
    } else {
        // From another thread: the lookup starts on its loop, and answers
        // come back to the caller's executor.
        net::post(part->executor, guarded([part, t] { part->start(t); }));
    }
    return std::make_unique<http_response>(part, t);
}

std::size_t http_client::transfers_in_flight() const { return core_->in_flight.load(); }

}  // namespace cellar
