// libcurl's multi interface on an Asio executor. Four callbacks carry it:
//   socket callback    curl names a socket and the readiness it wants: arm, and
//                      keep re-arming, Asio waits on it until curl says
//                      CURL_POLL_REMOVE, where the watch is forgotten (curl may
//                      close the socket without the close callback, and its
//                      number come back for a new socket, watched anew); only
//                      a connection curl opened (open callback), which closes
//                      through the close callback, keeps its watch, and once
//                      its transfer has ended and it waits in curl's pool,
//                      the service closing it is noticed and the owner told;
//   timer callback     curl asks for a timeout: 0 is posted, never acted on inline;
//   readiness handler  a wait or the timeout completed: curl_multi_socket_action;
//   drain              after every action, curl_multi_info_read hands over the
//                      transfers that ended.
// Per-socket state is shared with its pending waits, so a wait that completes
// after the removal (or after close) finds the state alive and marked removed.
//
// Errors: a multi-handle call that fails on its own (adding a transfer, an
// action) is a value for the transfers concerned; one that fails only on
// misuse ends the process through the fatal line. Curl's callbacks cannot let
// an exception pass, so what one throws is kept and rethrown once curl has
// returned, into a guarded handler.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

namespace cellar {

// For calls that fail only on misuse: the fatal line naming the call.
void require(CURLMcode code, const char* call) noexcept;
void require(CURLcode code, const char* call) noexcept;

class curl_glue : public std::enable_shared_from_this<curl_glue> {
    struct private_tag {};

public:
    // Gets each transfer that ended, already out of the multi handle, with
    // curl's result for it (curl_category), or with the multi handle's own
    // failure (curl_multi_category), which ends every transfer in it at once.
    using done_fn = std::function<void(CURL* easy, boost::system::error_code result)>;

    // A multi handle driven on `executor`, which must run one handler at a
    // time; null, with curl's code in `failure`, when curl cannot make one.
    static std::shared_ptr<curl_glue> open(const boost::asio::any_io_executor& executor, done_fn done,
                                           boost::system::error_code& failure);

    curl_glue(private_tag, const boost::asio::any_io_executor& executor, done_fn done, CURLM* multi);
    ~curl_glue();
    curl_glue(const curl_glue&) = delete;
    curl_glue& operator=(const curl_glue&) = delete;

    // For options of the multi handle; null once closed.
    CURLM* native() const noexcept { return multi_; }

    // Hands a transfer to curl; curl's own code when it refuses.
    boost::system::error_code add(CURL* easy);
    // Takes a transfer back, unless it is out already.
    void remove(CURL* easy) noexcept;
    // Unpauses a transfer (which may deliver its held data at once).
    boost::system::error_code resume(CURL* easy);
    // Ends the multi handle and its pooled connections; transfers still in it
    // are taken back first. Afterwards nothing is called back any more.
    void close() noexcept;

    // Sockets curl watches now, and pooled connections.
    std::size_t sockets() const noexcept { return watches_.size(); }

    // Opens the connections of transfers added from now on itself (the open
    // callback), to watch them while they wait in curl's pool; `lost` is
    // called (posted) when the service closed one of them, which curl lets
    // go only when it next looks for a connection. Without this, no socket
    // is watched once curl stops watching it.
    void watch_pool(std::function<void()> lost) { pooled_lost_ = std::move(lost); }
    std::size_t transfers() const noexcept { return added_.size(); }

    // Runs the body of one of curl's callbacks for a transfer: what it throws
    // is kept for rethrowing after curl returns, and curl gets `failed`.
    template <typename R, typename F>
    R callback(R failed, F&& body) noexcept {
        try {
            return body();
        } catch (...) {
            keep_thrown();
            return failed;
        }
    }

private:
    struct socket_watch;
    using watch_slot = std::shared_ptr<socket_watch>;

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* slot) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* self) noexcept;
    static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int on_close(void* self, curl_socket_t fd) noexcept;
    void pool_if_idle(curl_socket_t fd);
    void pooled_closed(curl_socket_t fd);
    void settle_pool();
    void judge_pooled(const watch_slot& w);
    void forget(watch_slot* slot) noexcept;
    int watch(curl_socket_t fd, int what, watch_slot* slot);
    void schedule(long timeout_ms);
    void arm(const watch_slot& w, curl_socket_t fd);
    void on_ready(const watch_slot& w, curl_socket_t fd, boost::system::error_code ec, bool read);
    void act(curl_socket_t fd, int events);
    void drain();
    void fail_all(boost::system::error_code failure);
    void keep_thrown() noexcept;
    void rethrow_thrown();

    boost::asio::any_io_executor executor_;
    done_fn done_;
    CURLM* multi_;
    boost::asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, watch_slot*> watches_;  // every slot curl holds or pools, by its socket
    std::unordered_set<curl_socket_t> connections_;           // opened by on_open, not yet closed
    std::function<void()> pooled_lost_;
    std::pmr::unsynchronized_pool_resource added_nodes_;      // one node per transfer: recycled
    std::pmr::unordered_set<CURL*> added_;                    // on added_nodes_
    std::exception_ptr thrown_;                               // by a callback, until curl returns
    bool timeout_posted_ = false;                             // an action for curl's timeout 0 waits to run
};

}  // namespace cellar
