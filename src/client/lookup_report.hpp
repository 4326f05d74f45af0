// What an operator learns of failed lookups: counts, never a visitor's
// address or a path, and at most one line a minute of each kind:
//   geo: 37 of 40 lookups of ipapi.co failed in the last minute: 37 TLS or certificate (<curl's text>)
//   geo: ipapi.co answered 429 to 12 lookups in the last minute
// The first line of a kind after a quiet minute goes at once; what follows
// within the minute is summed up in the next line, at the minute's end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cellar {

// Why a lookup got no answer, as the operator can act on it.
enum class lookup_cause { name_resolution, connect, tls, protocol, redirect_limit, time_bound, other };
inline constexpr std::size_t lookup_cause_count = 7;

lookup_cause cause_of(const boost::system::error_code& failure);
std::string_view cause_name(lookup_cause cause);

// The counts and the lines, driven by the caller's clock: no timer here.
class lookup_tally {
public:
    using clock = std::chrono::steady_clock;

    explicit lookup_tally(std::string service, clock::duration period = std::chrono::minutes(1));

    // Each lookup once: answered with the service's status, or failed.
    void answered(long status, clock::time_point now);
    void failed(const boost::system::error_code& failure, clock::time_point now);

    // The lines due at `now` (none, one or two), and when the next may be due.
    struct due {
        std::vector<std::string> lines;
        std::optional<clock::time_point> next;  // counts wait for that moment
    };
    due take(clock::time_point now);

private:
    void restart_window(clock::time_point now);

    std::string service_;
    clock::duration period_;
    clock::time_point window_start_{};
    std::size_t lookups_ = 0;
    std::array<std::size_t, lookup_cause_count> causes_{};
    std::array<std::string, lookup_cause_count> details_;  // curl's text for the first of each
    std::size_t failures_ = 0;
    std::map<long, std::size_t> statuses_;  // non-2xx answers
    std::optional<clock::time_point> failures_line_;
    std::optional<clock::time_point> statuses_line_;
};

// The tally shared by every loop, writing through `write` (the log by
// default), with a timer on the recording loop for counts that wait.
class lookup_report : public std::enable_shared_from_this<lookup_report> {
public:
    explicit lookup_report(std::string service, std::function<void(std::string_view)> write = {},
                           lookup_tally::clock::duration period = std::chrono::minutes(1));

    void answered(long status, const boost::asio::any_io_executor& loop);
    void failed(const boost::system::error_code& failure, const boost::asio::any_io_executor& loop);

private:
    void settle(const boost::asio::any_io_executor& loop, std::unique_lock<std::mutex> lock);

    std::mutex mutex_;
    lookup_tally tally_;
    std::function<void(std::string_view)> write_;
    std::optional<lookup_tally::clock::time_point> timer_due_;  // of the timer armed for waiting counts
};

}  // namespace cellar
