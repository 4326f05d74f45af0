#include "client/curl_glue.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "client/errors.hpp"
#include "client/fatal_guard.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

error_code multi_error(CURLMcode code) { return {static_cast<int>(code), curl_multi_category()}; }
error_code easy_error(CURLcode code) { return {static_cast<int>(code), curl_category()}; }

}  // namespace

void require(CURLMcode code, const char* call) noexcept {
    if (code != CURLM_OK) client_fatal(call, curl_multi_strerror(code));
}

void require(CURLcode code, const char* call) noexcept {
    if (code != CURLE_OK) client_fatal(call, curl_easy_strerror(code));
}

struct curl_glue::socket_watch {
    socket_watch(const net::any_io_executor& ex, curl_socket_t fd) : descriptor(ex, fd) {}
    net::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
    bool pooled = false;  // a connection curl keeps idle, watched for the service closing it
};

std::shared_ptr<curl_glue> curl_glue::open(const net::any_io_executor& executor, done_fn done, error_code& failure) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        failure = easy_error(global);
        return nullptr;
    }
    // Fails for want of memory or of descriptors (curl's wake-up pair).
    CURLM* multi = curl_multi_init();
    if (!multi) {
        failure = easy_error(CURLE_FAILED_INIT);
        return nullptr;
    }
    auto glue = std::make_shared<curl_glue>(private_tag{}, executor, std::move(done), multi);
    require(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &curl_glue::on_socket), "CURLMOPT_SOCKETFUNCTION");
    require(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, glue.get()), "CURLMOPT_SOCKETDATA");
    require(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &curl_glue::on_timer), "CURLMOPT_TIMERFUNCTION");
    require(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, glue.get()), "CURLMOPT_TIMERDATA");
    return glue;
}

curl_glue::curl_glue(private_tag, const net::any_io_executor& executor, done_fn done, CURLM* multi)
    : executor_(executor), done_(std::move(done)), multi_(multi), timer_(executor), added_(&added_nodes_) {}

curl_glue::~curl_glue() { close(); }

error_code curl_glue::add(CURL* easy) {
    if (!multi_) return multi_error(CURLM_BAD_HANDLE);
    // Connections made for this transfer close their sockets through the glue.
    if (pooled_lost_) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &curl_glue::on_open);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    }
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &curl_glue::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    const bool fresh = added_.insert(easy).second;
    const CURLMcode code = curl_multi_add_handle(multi_, easy);
    if (code != CURLM_OK && fresh) added_.erase(easy);
    rethrow_thrown();
    return code == CURLM_OK ? error_code{} : multi_error(code);
}

void curl_glue::remove(CURL* easy) noexcept {
    if (!multi_ || added_.erase(easy) == 0) return;
    // Refused only for a handle curl does not know: going on would free it
    // under curl. The socket callback cannot throw on a removal.
    require(curl_multi_remove_handle(multi_, easy), "curl_multi_remove_handle");
    if (added_.empty()) call_guarded([&] { settle_pool(); });
}

error_code curl_glue::resume(CURL* easy) {
    const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT);
    rethrow_thrown();
    return code == CURLE_OK ? error_code{} : easy_error(code);
}

void curl_glue::close() noexcept {
    if (!multi_) return;
    for (CURL* easy : added_) require(curl_multi_remove_handle(multi_, easy), "curl_multi_remove_handle");
    added_.clear();
    call_guarded([&] { timer_.cancel(); });
    // The pooled connections close inside the cleanup; their watches are
    // forgotten here rather than through callbacks into a dying handle.
    require(curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr), "CURLMOPT_SOCKETFUNCTION");
    require(curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr), "CURLMOPT_TIMERFUNCTION");
    require(curl_multi_cleanup(multi_), "curl_multi_cleanup");
    multi_ = nullptr;
    // Curl closed its sockets in the cleanup; any left are forgotten alike.
    while (!watches_.empty()) forget(watches_.begin()->second);
    connections_.clear();
    done_ = nullptr;
    pooled_lost_ = nullptr;
    thrown_ = nullptr;
}

// ---- the socket callback ------------------------------------------------------

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): curl's own signature
int curl_glue::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* slot) noexcept {
    auto& glue = *static_cast<curl_glue*>(self);
    try {
        return glue.watch(fd, what, static_cast<watch_slot*>(slot));
    } catch (const boost::system::system_error&) {
        // The reactor has no room for the socket. Curl then ends every
        // transfer of the multi handle, and the action reports it.
        return -1;
    } catch (...) {
        glue.keep_thrown();
        return -1;
    }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order of curl's callback
int curl_glue::watch(curl_socket_t fd, int what, watch_slot* slot) {
    if (what == CURL_POLL_REMOVE) {
        if (!slot) return 0;
        // A connection of curl's own opening closes through on_close, so its
        // watch may stay, wanting nothing: curl pauses a transfer so too, and
        // a connection whose transfer ended waits in the pool, where drain()
        // has it watched for the service closing it. Any other socket is
        // forgotten now: curl may close it without the close callback (its
        // resolver's wake-up pair), and the number then comes back for
        // another socket, which is watched anew.
        if (connections_.count(fd) != 0) {
            (*slot)->wanted = 0;
        } else {
            forget(slot);
        }
        return 0;
    }
    if (!slot) {
        // Kept only for a pooled connection, the same socket now in use again.
        if (const auto kept = watches_.find(fd); kept != watches_.end()) {
            slot = kept->second;
        } else {
            auto fresh = std::make_unique<watch_slot>(std::make_shared<socket_watch>(executor_, fd));
            watches_.emplace(fd, fresh.get());
            slot = fresh.release();
        }
        if (curl_multi_assign(multi_, fd, slot) != CURLM_OK) {
            forget(slot);
            return -1;
        }
    }
    (*slot)->pooled = false;
    (*slot)->wanted = what;
    arm(*slot, fd);
    return 0;
}

// The connection of a transfer that ended, unless curl closed it or another
// transfer uses it: idle in curl's pool from now on.
void curl_glue::pool_if_idle(curl_socket_t fd) {
    if (fd == CURL_SOCKET_BAD || connections_.count(fd) == 0) return;
    const auto kept = watches_.find(fd);
    if (kept == watches_.end() || (*kept->second)->wanted != 0) return;
    const watch_slot& w = *kept->second;
    w->pooled = true;
    if (w->reading) return;  // the pending read serves
    judge_pooled(w);
}

// No transfer is left, so every pooled connection is idle for certain: one
// whose readiness came while a transfer might have held it, and was left
// unwatched then, is judged now.
void curl_glue::settle_pool() {
    std::vector<watch_slot> idle;
    for (const auto& [fd, slot] : watches_)
        if ((*slot)->pooled && !(*slot)->reading && !(*slot)->removed) idle.push_back(*slot);
    for (const auto& w : idle)
        if (!w->removed && multi_) judge_pooled(w);
}

// A wait's completion may be older than the pooling (readiness the
// transfer's own bytes gave), and readiness may have come and gone unseen
// (the reactor reports it once): the socket itself says whether the
// service has written, and if not, the watch goes on.
void curl_glue::judge_pooled(const watch_slot& w) {
    const curl_socket_t fd = w->descriptor.native_handle();
    pollfd probe{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&probe, 1, 0) > 0) {
        w->pooled = false;  // told once; curl lets it go when it next looks
        pooled_closed(fd);
        return;
    }
    w->reading = true;
    w->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                             guarded([g = shared_from_this(), w, fd](error_code ec) { g->on_ready(w, fd, ec, true); }));
}

// The service closed a pooled connection (its closing alert, or the end of
// the stream): the bytes are read away and the socket shut, so that curl's
// liveness check sees a closed connection instead of an unread alert it
// would take for a live one, and the owner is told, to let it go.
void curl_glue::pooled_closed(curl_socket_t fd) {
    char sink[512];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(fd, SHUT_RDWR);
    if (!pooled_lost_) return;
    net::post(executor_, guarded([g = shared_from_this()] {
                  // A copy: the call may close the glue, which lets go of its own.
                  if (!g->multi_ || !g->pooled_lost_) return;
                  const auto lost = g->pooled_lost_;
                  lost();
              }));
}

void curl_glue::arm(const watch_slot& w, curl_socket_t fd) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
        w->reading = true;
        w->descriptor.async_wait(
            net::posix::descriptor_base::wait_read,
            guarded([g = shared_from_this(), w, fd](error_code ec) { g->on_ready(w, fd, ec, true); }));
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
        w->writing = true;
        w->descriptor.async_wait(
            net::posix::descriptor_base::wait_write,
            guarded([g = shared_from_this(), w, fd](error_code ec) { g->on_ready(w, fd, ec, false); }));
    }
}

// ---- the open and close callbacks -----------------------------------------------

// Curl's own connections: the sockets that close through on_close.
curl_socket_t curl_glue::on_open(void* self, curlsocktype, curl_sockaddr* address) noexcept {
    auto& glue = *static_cast<curl_glue*>(self);
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    try {
        glue.connections_.insert(fd);
    } catch (...) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

// Curl has said CURL_POLL_REMOVE for the socket before it closes it, so a
// watch is rarely left; one that is goes first.
int curl_glue::on_close(void* self, curl_socket_t fd) noexcept {
    auto& glue = *static_cast<curl_glue*>(self);
    glue.connections_.erase(fd);
    if (const auto w = glue.watches_.find(fd); w != glue.watches_.end()) glue.forget(w->second);
    return ::close(fd);
}

// The watch lets go of its socket without closing it; waits still pending
// complete against a removed watch.
void curl_glue::forget(watch_slot* slot) noexcept {
    (*slot)->removed = true;
    (*slot)->wanted = 0;
    watches_.erase((*slot)->descriptor.native_handle());
    (*slot)->descriptor.release();
    delete slot;
}

// ---- the timer callback -------------------------------------------------------

int curl_glue::on_timer(CURLM*, long timeout_ms, void* self) noexcept {
    auto& glue = *static_cast<curl_glue*>(self);
    try {
        glue.schedule(timeout_ms);
        return 0;
    } catch (...) {
        glue.keep_thrown();
        return -1;
    }
}

void curl_glue::schedule(long timeout_ms) {
    // Each call replaces the timeout asked for before.
    timer_.cancel();
    if (timeout_ms < 0) return;
    if (timeout_ms == 0) {
        // Never act inline: curl may be inside one of its own calls. One
        // posted action serves every request for it made before it runs
        // (each transfer added asks for one).
        if (timeout_posted_) return;
        timeout_posted_ = true;
        net::post(executor_, guarded([g = shared_from_this()] {
                      g->timeout_posted_ = false;
                      g->act(CURL_SOCKET_TIMEOUT, 0);
                  }));
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(guarded([g = shared_from_this()](error_code ec) {
        if (!ec) g->act(CURL_SOCKET_TIMEOUT, 0);
    }));
}

// ---- the readiness handler and the drain --------------------------------------

void curl_glue::on_ready(const watch_slot& w, curl_socket_t fd, error_code ec, bool read) {
    (read ? w->reading : w->writing) = false;
    if (w->removed || !multi_) return;
    if (w->pooled) {
        // Nothing may come on an idle connection but its end. But curl may
        // have taken the connection for a transfer without a word: one it
        // ended or paused (a slow reader) in the very action that reused it.
        // Bytes then may be that transfer's answer, so the connection is
        // judged only once no transfer is left (settle_pool).
        if (read && added_.empty()) judge_pooled(w);
        return;
    }
    const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(w->wanted & flag)) return;  // curl stopped wanting it meanwhile
    act(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    if (!w->removed && multi_) arm(w, fd);
}

void curl_glue::act(curl_socket_t fd, int events) {
    if (!multi_) return;
    int running = 0;
    const CURLMcode code = curl_multi_socket_action(multi_, fd, events, &running);
    rethrow_thrown();
    drain();
    if (code != CURLM_OK) fail_all(multi_error(code));
}

void curl_glue::drain() {
    int left = 0;
    while (multi_) {
        CURLMsg* msg = curl_multi_info_read(multi_, &left);
        if (!msg) return;
        if (msg->msg != CURLMSG_DONE) continue;
        // `msg` is invalid once handles change: copy out first.
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        // The connection it leaves in the pool, if any. Not one of HTTP/2,
        // which may get frames while idle (settings, pings) that curl reads,
        // with a GOAWAY, when it next uses the connection.
        curl_socket_t last = CURL_SOCKET_BAD;
        long version = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == CURL_HTTP_VERSION_2_0 ||
            curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &last) != CURLE_OK)
            last = CURL_SOCKET_BAD;
        remove(easy);
        pool_if_idle(last);
        done_(easy, result == CURLE_OK ? error_code{} : easy_error(result));
    }
}

// The multi handle failed as a whole (a callback refused, or curl ran out of
// memory): every transfer still in it ends with that code, and once it holds
// none curl takes new ones again.
void curl_glue::fail_all(error_code failure) {
    const std::vector<CURL*> failed(added_.begin(), added_.end());
    for (CURL* easy : failed) {
        if (!multi_) return;
        if (added_.count(easy) == 0) continue;  // ended by an earlier done handler
        remove(easy);
        done_(easy, failure);
    }
}

void curl_glue::keep_thrown() noexcept {
    if (!thrown_) thrown_ = std::current_exception();
}

void curl_glue::rethrow_thrown() {
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

}  // namespace cellar
