// The client is one core (limits, the easy handles' set-up with the share
// of TLS sessions and name lookups: easy_pool.hpp) and parts that each
// drive a multi handle on one loop, with a pool of spare easy handles:
// one part on every loop that asks for lookups, and no thread of its own.
// Curl's connection cache cannot be shared between threads, so each part
// keeps the connections of its own lookups; a resumed TLS session makes a
// part's first connection as cheap as a reused one. Each lookup's transfer
// is in transfer.cpp.
#include "client/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "client/client_part.hpp"
#include "client/fatal_guard.hpp"
#include "client/transfer.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

}  // namespace

namespace detail {

// A burst leaves the allocator holding the freed memory of every transfer;
// a part that falls idle after this many lookups gives it back.
constexpr std::size_t trim_after_lookups = 256;
constexpr std::chrono::seconds trim_when_idle_for{1};

// The multi handle (and curl's own wake-up sockets) exist from the first
// lookup on; one that cannot be made fails that lookup, and the next tries again.
bool client_state::open(transfer& t) {
    error_code failure;
    multi = curl_glue::open(
        executor, [this](CURL* easy, error_code result) { on_done(easy, result); }, failure);
    if (!multi) {
        t.fail(failure);
        return false;
    }
    core->open_parts.fetch_add(1);
    multi->watch_pool([this] { let_pool_go(); });
    pool_bound = 0;
    bound_pool();
    require(curl_multi_setopt(multi->native(), CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}), "CURLMOPT_PIPELINING");
    return true;
}

// Curl's pool bound counts the connections in use too: one smaller than
// the lookups in flight closes a connection after nearly every answer,
// so the part's share of the idle bound goes up to its lookup bound.
// Other parts opening later shrink the share, taken at the next release.
void client_state::bound_pool() {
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
void client_state::let_pool_go() noexcept {
    if (closed || !multi || !transfers.empty()) return;
    multi->close();
    multi.reset();
    core->open_parts.fetch_sub(1);
}

void client_state::wait_idle_close() {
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

void client_state::close() noexcept {
    closed = true;
    turns.close();  // no transfer leaving below lets another go
    for (const auto& t : transfers) {
        t->detach();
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

void client_state::start(const std::shared_ptr<transfer>& t) {
    t->owner = this;  // before anything may fail it; a release reaches the part through it
    if (closed) return;
    if (!multi && !open(*t)) return;
    ++since_trim;
    transfers.insert(t);
    // The bounds run from here, for a transfer that waits its turn too.
    t->bound.start(clock::now());
    t->track_deadline();
    if (turns.enter(t, &transfer::turn)) t->admit();
}

void client_state::learn_version(CURL* easy) noexcept {
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
        multiplexed = version == CURL_HTTP_VERSION_2_0;
}

// From the glue's drain: the transfer is out of the multi handle.
void client_state::on_done(CURL* easy, error_code result) {
    transfer* t = nullptr;
    require(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t), "CURLINFO_PRIVATE");
    t->done(result);
}

void client_state::release(const std::shared_ptr<transfer>& t) {
    if (t->released) return;
    t->released = true;
    t->detach();
    transfers.erase(t);
    core->in_flight.fetch_sub(1);
    if (!transfers.empty() || closed) return;
    if (multi) bound_pool();
    idle_since = clock::now();
    wait_idle_close();
    if (since_trim >= trim_after_lookups && !trim_armed) wait_trim();
}

void client_state::wait_trim() {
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
    // `c` keeps the part the transfer runs on until the posted call is done.
    on_client([c = client_, t = transfer_, w = detail::make_waiter(std::move(handler), caller)]() mutable {
        t->wait_head(std::move(w));
    });
}

void http_response::start_read_some(net::any_completion_handler<void(error_code, std::string)> handler,
                                    const net::any_io_executor& caller) {
    on_client([c = client_, t = transfer_, w = detail::make_waiter(std::move(handler), caller)]() mutable {
        t->read_some(std::move(w));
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
