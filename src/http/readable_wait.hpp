// A wait for readability that makes no system call, for a socket its owner
// has just read dry.
//
// The event library registers every socket edge-triggered for reading when
// it is opened, yet its own wait for readability modifies that registration
// each time (it cannot know the socket was read dry), and its own read first
// tries a read into a buffer of the operation's own. Both cost a system call
// per request. This wait is queued on the socket's descriptor as a read
// operation that is never tried when queued, so the library makes no call,
// and it completes, inline and without a post, on the next edge.
//
// That is sound only where no edge can come between the read that found the
// socket empty and the queueing: one thread runs each loop, and its event
// wait runs only between handlers. Anywhere else (after a write that waited,
// after the coroutine's own reads) the library's wait is the one to use.
//
// The queued operation uses the library's reactor from the inside, whose
// interface is not promised: it is built only for the version it was
// written against (Boost 1.81, Debian 12's) with its epoll reactor. With
// any other Boost the wait is the library's own, one system call dearer.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/detail/config.hpp>
#include <boost/version.hpp>

#include "http/connection.hpp"

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define CELLAR_READABLE_WAIT_INSIDE 1
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution_context.hpp>
#else
#define CELLAR_READABLE_WAIT_INSIDE 0
#endif

namespace cellar {

#if CELLAR_READABLE_WAIT_INSIDE

static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>,
              "readable_wait needs the epoll reactor");

// A loop's socket that lets the wait reach its registration.
class waitable_socket : public loop_socket {
public:
    explicit waitable_socket(loop_socket&& s) : loop_socket(std::move(s)) {}

    auto& implementation() noexcept { return impl_.get_implementation(); }
};

// One wait at a time, embedded in its owner `T`, which it keeps alive while
// queued and then calls: `(owner.*then)(error)`. `T` derives from
// std::enable_shared_from_this<T>.
template <class T, void (T::*then)(const boost::system::error_code&)>
class readable_wait final : private boost::asio::detail::reactor_op {
public:
    readable_wait() : reactor_op(boost::system::error_code(), &perform, &complete) {}
    readable_wait(const readable_wait&) = delete;
    readable_wait& operator=(const readable_wait&) = delete;

    // Only right after a read of `s` found nothing more to read.
    void start(T& owner, waitable_socket& s) {
        namespace detail = boost::asio::detail;
        if (!reactor_) reactor_ = &boost::asio::use_service<detail::reactor>(s.get_executor().context());
        owner_ = owner.shared_from_this();
        ec_ = {};
        auto& impl = s.implementation();
        // Queued, not tried: with the read queue empty and reading allowed to
        // be tried first, the reactor leaves the registration as it is.
        starting_ = true;
        reactor_->start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false, true);
        starting_ = false;
    }

private:
    static status perform(reactor_op* base) {
        // Tried when queued: not ready. Tried by the reactor: an edge came.
        return static_cast<readable_wait*>(base)->starting_ ? not_done : done;
    }

    static void complete(void* loop, boost::asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
        auto* w = static_cast<readable_wait*>(static_cast<reactor_op*>(base));
        // The owner may go with this reference; `w` is not touched after.
        const std::shared_ptr<T> owner = std::move(w->owner_);
        // No loop: it is being destroyed with the operation still queued.
        if (!loop) return;
        const boost::system::error_code ec = w->ec_;
        ((*owner).*then)(ec);
    }

    boost::asio::detail::reactor* reactor_ = nullptr;
    std::shared_ptr<T> owner_;
    bool starting_ = false;
};

#else

// The library's own wait, through its public interface.
class waitable_socket : public loop_socket {
public:
    explicit waitable_socket(loop_socket&& s) : loop_socket(std::move(s)) {}
};

template <class T, void (T::*then)(const boost::system::error_code&)>
class readable_wait final {
public:
    readable_wait() = default;
    readable_wait(const readable_wait&) = delete;
    readable_wait& operator=(const readable_wait&) = delete;

    void start(T& owner, waitable_socket& s) {
        s.async_wait(loop_socket::wait_read, [owner = owner.shared_from_this()](const boost::system::error_code& ec) {
            ((*owner).*then)(ec);
        });
    }
};

#endif

}  // namespace cellar
