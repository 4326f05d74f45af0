// One GET is one easy handle, set up once and sent again for every
// redirect, so that each request gets the proxy of its own scheme and the
// request count is exact (the policy decides; this file carries it out).
// Body bytes wait in a bounded buffer for the caller, and the transfer
// pauses when the caller falls behind.
#include "client/transfer.hpp"

#include <boost/asio/error.hpp>

#include "client/client_part.hpp"
#include "client/errors.hpp"
#include "client/fatal_guard.hpp"

namespace cellar::detail {

namespace {

namespace net = boost::asio;

boost::system::error_code curl_error(CURLcode c) { return {static_cast<int>(c), curl_category()}; }

}  // namespace

// The transfer's turn has come: to curl.
void transfer::admit() {
    const process_settings& settings = owner->core->setup.settings();
    CURLcode refused = CURLE_OK;
    easy = owner->easies.take(easy_url, refused);
    if (!easy) return fail(curl_error(refused));
    // What differs from one transfer to the next; URL and proxy go with each request.
    easy_options o{easy};
    o.set(CURLOPT_PRIVATE, static_cast<void*>(this), "CURLOPT_PRIVATE");
    o.set(CURLOPT_HEADERDATA, static_cast<void*>(this), "CURLOPT_HEADERDATA");
    o.set(CURLOPT_WRITEDATA, static_cast<void*>(this), "CURLOPT_WRITEDATA");
    if (o.failure != CURLE_OK) return fail(curl_error(o.failure));
    send(hops.first(settings.proxies));
}

// A transfer is done with curl, or gives up its turn: the next one goes.
void transfer::leave() noexcept {
    call_guarded([&] { owner->turns.leave(*this, &transfer::turn, [](transfer& next) { next.admit(); }); });
}

void transfer::send(const redirect_policy::request& r) {
    if (r.error) return fail(r.error);
    if (easy_url->set(hops.current_url()) != CURLUE_OK) return fail(curl_error(CURLE_URL_MALFORMAT));
    easy_options o{easy};
    // Empty means no proxy, and keeps curl from reading the environment itself.
    o.set(CURLOPT_PROXY, r.proxy.c_str(), "CURLOPT_PROXY");
    o.set(CURLOPT_FRESH_CONNECT, 0L, "CURLOPT_FRESH_CONNECT");
    // Waiting for a connection that may multiplex pays only where one
    // does: libcurl 8 would otherwise hold lookups started together
    // behind the first one's whole answer on HTTP/1.1.
    o.set(CURLOPT_PIPEWAIT, owner->multiplexed ? 1L : 0L, "CURLOPT_PIPEWAIT");
    if (o.failure != CURLE_OK) return fail(curl_error(o.failure));
    answer_begun = false;
    resent = false;
    if (auto refused = owner->multi->add(easy)) fail(refused);
}

// A request that failed on a pooled connection before any byte of an
// answer came most likely met a connection the service had closed while
// it was idle (a closing alert still unread looks alive to curl): the GET
// goes once more, on a connection of its own, within the same bound.
bool transfer::resend_fresh(error_code result) {
    if (resent || answer_begun || result.category() != curl_category()) return false;
    long connects = 0;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
    easy_options o{easy};
    o.set(CURLOPT_FRESH_CONNECT, 1L, "CURLOPT_FRESH_CONNECT");
    if (o.failure != CURLE_OK) return false;
    resent = true;
    if (auto refused = owner->multi->add(easy)) fail(refused);
    return true;
}

void transfer::done(error_code result) {
    if (hops.redirecting() && !result) return send(hops.follow(owner->core->setup.settings().proxies));
    if (result && resend_fresh(result)) return;
    if (!result) owner->learn_version(easy);
    if (result) return fail(result);
    if (!hops.answered()) return fail(curl_error(CURLE_WEIRD_SERVER_REPLY));
    finish(net::error::eof);
}

size_t transfer::on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& t = *static_cast<transfer*>(user);
    return t.owner->multi->callback<size_t>(0, [&] { return t.header_line({data, size * count}); });
}

size_t transfer::on_write(char* data, size_t size, size_t count, void* user) noexcept {
    auto& t = *static_cast<transfer*>(user);
    return t.owner->multi->callback<size_t>(0, [&] { return t.body_bytes({data, size * count}); });
}

size_t transfer::header_line(std::string_view line) {
    answer_begun = true;
    if (!hops.header_line(line)) return line.size();
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    if (hops.judge(code) == head_verdict::answer) on_head(code);
    return line.size();
}

size_t transfer::body_bytes(std::string_view bytes) {
    if (hops.redirecting()) return bytes.size();
    if (!buffer.empty() && buffer.size() + bytes.size() > owner->limits.buffer_limit) {
        // The reader is slow: curl keeps this piece and offers it again on resume.
        paused = true;
        bound.pause();
        track_deadline();
        return CURL_WRITEFUNC_PAUSE;
    }
    buffer.append(bytes);
    bound.progress(clock::now());
    track_deadline();
    if (data_waiter) data_waiter.complete(error_code{}, std::exchange(buffer, {}));
    return bytes.size();
}

void transfer::on_head(long code) {
    status = code;
    if (head_waiter) head_waiter.complete(error_code{}, code);
    bound.progress(clock::now());
    track_deadline();
}

// Keeps the timer on the running bound: a later bound is picked up by the
// pending wait, an earlier one re-arms, none cancels.
void transfer::track_deadline() {
    const auto due = bound.due();
    if (!due) {
        if (timer_armed) {
            timer_armed = false;
            timer.cancel();
        }
        return;
    }
    if (timer_armed && timer.expiry() <= *due) return;
    timer_armed = true;
    wait_deadline(*due);
}

void transfer::wait_deadline(clock::time_point due) {
    timer.expires_at(due);
    // The part goes along: the transfer's calls below reach it.
    timer.async_wait(guarded([part = owner->shared_from_this(), t = shared_from_this()](error_code ec) {
        if (ec || t->released || t->finished || !t->timer_armed) return;
        const auto now = clock::now();
        if (auto failure = t->bound.expired(now)) {
            t->timer_armed = false;
            return t->fail(failure);
        }
        if (const auto later = t->bound.due()) t->wait_deadline(*later);
    }));
}

void transfer::fail(error_code ec) {
    if (owner->multi) owner->multi->remove(easy);
    if (finished) return;
    leave();
    if (!hops.answered()) {
        finished = true;
        end = ec;
        bound.stop();
        track_deadline();
        if (head_waiter) head_waiter.complete(ec, 0L);
        return;
    }
    finish(ec);
}

void transfer::finish(error_code e) {
    if (owner->multi) owner->multi->remove(easy);
    leave();
    finished = true;
    end = e;
    bound.stop();
    track_deadline();
    if (data_waiter && buffer.empty()) data_waiter.complete(e, std::string{});
}

void transfer::detach() noexcept {
    if (owner->multi) owner->multi->remove(easy);
    leave();
    bound.stop();
    timer_armed = false;
    call_guarded([&] { timer.cancel(); });
    if (easy) {
        owner->easies.give_back(easy, std::move(easy_url), paused);
        easy = nullptr;
    }
}

void transfer::wait_head(waiter<void(error_code, long)> w) {
    if (hops.answered()) return w.complete(error_code{}, status);
    if (finished) return w.complete(end, 0L);
    head_waiter = std::move(w);
}

void transfer::read_some(waiter<void(error_code, std::string)> w) {
    if (!buffer.empty()) {
        w.complete(error_code{}, std::exchange(buffer, {}));
        resume();
        return;
    }
    if (finished || !hops.answered()) return w.complete(finished ? end : net::error::operation_aborted, std::string{});
    data_waiter = std::move(w);
    resume();
}

void transfer::resume() {
    if (!paused || finished || !easy) return;
    paused = false;
    bound.resume(clock::now());
    track_deadline();
    // May deliver the held piece at once through on_write.
    if (auto failure = owner->multi->resume(easy)) fail(failure);
}

}  // namespace cellar::detail
