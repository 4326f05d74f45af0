/*
 * Sorts the outcome of each lookup into counts and turns those counts into log lines, holding each
 * kind of line to one per period. The tally does the counting and wording with times handed to it,
 * so it needs no timer or lock of its own. The shared report adds both: its recording calls lock,
 * count, and hand the lock to settle(), which takes the due lines and arms a timer for counts that
 * must wait. That timer enters settle() again, so waiting counts need no further lookup to be
 * written.
 */
#include "client/lookup_report.hpp"

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "base/text.hpp"
#include "client/errors.hpp"
#include "client/fatal_guard.hpp"
#include "log.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;

// Codes without a case of their own, such as a failed receive, count as protocol. A timeout
// reported by curl itself counts as connect; time_bound is kept for the client's own head and body
// deadlines.
lookup_cause curl_cause(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return lookup_cause::name_resolution;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        return lookup_cause::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return lookup_cause::tls;
    case CURLE_TOO_MANY_REDIRECTS:
        return lookup_cause::redirect_limit;
    default:
        return lookup_cause::protocol;
    }
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return decimal_text(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

lookup_cause cause_of(const boost::system::error_code& failure) {
    // The category is checked before the cast because the same number means something else in
    // another category.
    if (failure.category() == curl_category()) return curl_cause(static_cast<CURLcode>(failure.value()));
    if (failure == http_client_errc::too_many_redirects) return lookup_cause::redirect_limit;
    if (failure == http_client_errc::head_timeout || failure == http_client_errc::body_stalled)
        return lookup_cause::time_bound;
    if (failure == http_client_errc::proxy_refused) return lookup_cause::protocol;
    return lookup_cause::other;
}

std::string_view cause_name(lookup_cause cause) {
    switch (cause) {
    case lookup_cause::name_resolution:
        return "name resolution";
    case lookup_cause::connect:
        return "connect";
    case lookup_cause::tls:
        return "TLS or certificate";
    case lookup_cause::protocol:
        return "protocol";
    case lookup_cause::redirect_limit:
        return "redirect limit";
    case lookup_cause::time_bound:
        return "no answer in time";
    case lookup_cause::other:
        break;
    }
    // Outside the switch, so that a value matching no enumerator still gets a text.
    return "other";
}

// ---- the tally ------------------------------------------------------------------

lookup_tally::lookup_tally(std::string service, clock::duration period)
    : service_(std::move(service)), period_(period) {}

// Lookups are counted from the start of a window, which moves on when it
// is older than the period with nothing waiting to be written.
void lookup_tally::restart_window(clock::time_point now) {
    // Failures that wait keep the window open, so that "x of y" counts both numbers over the same
    // stretch and x cannot exceed y.
    if (failures_ == 0 && now - window_start_ >= period_) {
        window_start_ = now;
        lookups_ = 0;
    }
}

void lookup_tally::answered(long status, clock::time_point now) {
    restart_window(now);
    ++lookups_;
    // A 404 or 429 is still an answer: it adds to the lookups and to its status, but not to the
    // failures.
    if (status < 200 || status > 299) ++statuses_[status];
}

void lookup_tally::failed(const boost::system::error_code& failure, clock::time_point now) {
    restart_window(now);
    ++lookups_;
    ++failures_;
    // The enumerator's value indexes both arrays, so a new cause must also raise
    // lookup_cause_count.
    const auto cause = static_cast<std::size_t>(cause_of(failure));
    // Curl's own texts name no host, path or address.
    if (causes_[cause]++ == 0) details_[cause] = failure.message();
}

// The two kinds of line are limited separately, each by the time its own last line was taken.
// Taking a line clears its counts, so the caller must write what it gets; with nothing waiting,
// `next` stays empty.
lookup_tally::due lookup_tally::take(clock::time_point now) {
    due d;
    auto may_write = [&](const std::optional<clock::time_point>& last) { return !last || now - *last >= period_; };
    // Reads *last unchecked: it is called only after may_write said no, which it does only when a
    // last time is set. The earlier moment wins: with a period of 60 s and last lines at 0 s and
    // 20 s, `next` is 60 s.
    auto wait_for = [&](const std::optional<clock::time_point>& last) {
        const auto at = *last + period_;
        if (!d.next || at < *d.next) d.next = at;
    };
    if (failures_ != 0) {
        if (may_write(failures_line_)) {
            std::string line = "geo: " + decimal_text(failures_) + " of " + counted(lookups_, "lookup", "lookups") +
                               " of " + service_ + " failed in the last minute:";
            const char* separator = " ";
            for (std::size_t c = 0; c < lookup_cause_count; ++c) {
                if (causes_[c] == 0) continue;
                line += separator + decimal_text(causes_[c]) + " " +
                        std::string(cause_name(static_cast<lookup_cause>(c))) + " (" + details_[c] + ")";
                separator = ", ";
            }
            d.lines.push_back(std::move(line));
            failures_line_ = now;
            // The total, the causes and their texts are cleared together; failed() stores a new
            // text only when a cause's count is zero.
            failures_ = 0;
            causes_ = {};
            for (auto& text : details_) text.clear();
            window_start_ = now;
            lookups_ = 0;
        } else {
            wait_for(failures_line_);
        }
    }
    if (!statuses_.empty()) {
        if (may_write(statuses_line_)) {
            std::string line = "geo: " + service_ + " answered";
            const char* separator = " ";
            // The map is ordered by status, so 404 is listed before 429 whichever came first.
            for (const auto& [status, n] : statuses_) {
                line += separator + decimal_text(status) + " to " + counted(n, "lookup", "lookups");
                separator = ", ";
            }
            line += " in the last minute";
            d.lines.push_back(std::move(line));
            statuses_line_ = now;
            statuses_.clear();
        } else {
            wait_for(statuses_line_);
        }
    }
    return d;
}

// ---- the shared report ------------------------------------------------------------

lookup_report::lookup_report(std::string service, std::function<void(std::string_view)> write,
                             lookup_tally::clock::duration period)
    : tally_(std::move(service), period),
      write_(write ? std::move(write) : std::function<void(std::string_view)>(&log_line)) {}

void lookup_report::answered(long status, const net::any_io_executor& loop) {
    std::unique_lock lock(mutex_);
    // The clock is read under the lock, so the tally sees times that never run backwards,
    // whichever loop records.
    tally_.answered(status, lookup_tally::clock::now());
    settle(loop, std::move(lock));
}

void lookup_report::failed(const boost::system::error_code& failure, const net::any_io_executor& loop) {
    std::unique_lock lock(mutex_);
    tally_.failed(failure, lookup_tally::clock::now());
    settle(loop, std::move(lock));
}

// Writes what is due; counts that must wait get a timer on this loop, unless
// one is armed already (one whose moment is long past died with its loop).
void lookup_report::settle(const net::any_io_executor& loop, std::unique_lock<std::mutex> lock) {
    const auto now = lookup_tally::clock::now();
    auto d = tally_.take(now);
    // For example, with a timer due at 60 s, a lookup at 63 s still relies on it, while one at 66
    // s arms another.
    const bool armed = timer_due_ && now < *timer_due_ + std::chrono::seconds(5);
    if (d.next && !armed) {
        timer_due_ = *d.next;
        auto timer = std::make_shared<net::steady_timer>(loop, *d.next);
        // The handler owns the report and the timer, so both outlast the wait. shared_from_this()
        // requires the report to be held by a shared_ptr.
        timer->async_wait(guarded([self = shared_from_this(), timer, loop](boost::system::error_code ec) {
            std::unique_lock relock(self->mutex_);
            // Cleared before settle() runs, or settle() would take this spent timer for an armed
            // one and leave counts that still wait without a timer.
            self->timer_due_.reset();
            if (!ec) self->settle(loop, std::move(relock));
        }));
    }
    // Writing happens outside the lock, so a slow sink does not hold up other loops. In return,
    // `write_` may be called from several threads at once.
    lock.unlock();
    for (const auto& line : d.lines) write_(line);
}

}  // namespace cellar
