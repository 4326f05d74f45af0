// The curl glue on its own: easy handles the tests make themselves, driven
// on a loop the test runs, against the local HTTPS stand-in service.
#include "client/curl_glue.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/errors.hpp"
#include "geo_client_loop.hpp"
#include "geo_stand_in.hpp"
#include "stand_in_suite.hpp"

namespace cellar {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using testing::eventually;
using testing::geo_stand_in;
using testing::open_descriptors;

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// A glue on a loop this thread runs, noting how each transfer ended.
struct glue_on_loop {
    explicit glue_on_loop(std::function<void(CURL*, error_code)> also = {}) {
        error_code failure;
        glue = curl_glue::open(
            ioc.get_executor(),
            [this, also = std::move(also)](CURL* easy, error_code result) {
                ended[easy].push_back(result);
                if (also) also(easy, result);
            },
            failure);
        if (!glue) throw std::runtime_error("curl_glue::open: " + failure.message());
    }
    // Closed while the loop is still there for the waits it cancels.
    ~glue_on_loop() { glue->close(); }
    glue_on_loop(const glue_on_loop&) = delete;
    glue_on_loop& operator=(const glue_on_loop&) = delete;

    // Runs the loop until `condition` holds; false after ten seconds.
    bool run_until(const std::function<bool()>& condition) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void run_for(std::chrono::milliseconds d) {
        ioc.restart();
        ioc.run_for(d);
    }

    net::io_context ioc{1};
    std::shared_ptr<curl_glue> glue;
    std::map<CURL*, std::vector<error_code>> ended;
};

// One easy handle for a GET, taken back from the glue before it goes.
struct easy_get {
    easy_get(curl_glue& g, const std::string& url, const std::string& cert_file) : glue(g), easy(curl_easy_init()) {
        if (!easy) throw std::runtime_error("curl_easy_init failed");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_CAINFO, cert_file.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    }
    ~easy_get() {
        glue.remove(easy);
        curl_easy_cleanup(easy);
    }
    easy_get(const easy_get&) = delete;
    easy_get& operator=(const easy_get&) = delete;

    curl_glue& glue;
    CURL* easy;
    std::string body;
};

class curl_glue_test : public testing::stand_in_suite {
protected:
    static const std::string& cert() { return service_->cert_file(); }
};

TEST_F(curl_glue_test, transfers_run_side_by_side_and_each_ends_once_with_its_bytes) {
    ASSERT_TRUE(eventually([] { return service_->open_connections() == 0; }));
    const std::size_t descriptors_before = open_descriptors();
    {
        glue_on_loop loop;
        struct expected {
            const char* address;
            std::string body;
        };
        const expected kinds[] = {
            {"short", testing::stand_in_short_record()},
            {"long", testing::stand_in_long_record()},
            {"big", testing::stand_in_big_body()},
        };
        std::vector<std::unique_ptr<easy_get>> gets;
        for (int i = 0; i < 30; ++i) {
            gets.push_back(std::make_unique<easy_get>(*loop.glue, url(kinds[i % 3].address), cert()));
            ASSERT_FALSE(loop.glue->add(gets.back()->easy));
        }
        // Adding acts on nothing inline: curl's first timeout is posted.
        EXPECT_EQ(loop.glue->sockets(), 0u);
        EXPECT_TRUE(loop.ended.empty());

        ASSERT_TRUE(loop.run_until([&] { return loop.ended.size() == gets.size(); }));
        loop.run_for(std::chrono::milliseconds(20));
        for (std::size_t i = 0; i < gets.size(); ++i) {
            SCOPED_TRACE(kinds[i % 3].address);
            const auto& results = loop.ended[gets[i]->easy];
            ASSERT_EQ(results.size(), 1u);
            EXPECT_FALSE(results[0]) << results[0].message();
            EXPECT_EQ(gets[i]->body.size(), kinds[i % 3].body.size());
            EXPECT_TRUE(gets[i]->body == kinds[i % 3].body);
        }
        EXPECT_EQ(loop.glue->transfers(), 0u);
        gets.clear();
        loop.glue->close();
        EXPECT_EQ(loop.glue->sockets(), 0u);
        loop.run_for(std::chrono::milliseconds(20));  // the cancelled waits complete
    }
    ASSERT_TRUE(eventually([] { return service_->open_connections() == 0; }));
    // At most as many as before: the first count may also have seen a
    // descriptor the service's thread held for a moment while it started.
    EXPECT_LE(open_descriptors(), descriptors_before);
}

TEST_F(curl_glue_test, a_body_arriving_piece_by_piece_is_read_to_its_end) {
    // Between the pieces curl wants the same readiness again and says nothing
    // new: the readiness handler must re-arm the wait on its own.
    glue_on_loop loop;
    std::vector<std::unique_ptr<easy_get>> gets;
    for (int i = 0; i < 3; ++i) {
        gets.push_back(std::make_unique<easy_get>(*loop.glue, url("trickle"), cert()));
        ASSERT_FALSE(loop.glue->add(gets.back()->easy));
    }
    ASSERT_TRUE(loop.run_until([&] { return loop.ended.size() == gets.size(); }));
    for (const auto& g : gets) {
        EXPECT_EQ(loop.ended[g->easy], std::vector<error_code>{error_code{}});
        EXPECT_TRUE(g->body == testing::stand_in_long_record()) << g->body.size();
    }
}

TEST_F(curl_glue_test, transfers_taken_back_mid_flight_never_call_back) {
    glue_on_loop loop;
    const std::size_t stalled_before = service_->stalled();
    std::vector<std::unique_ptr<easy_get>> gets;
    for (int i = 0; i < 20; ++i) {
        gets.push_back(std::make_unique<easy_get>(*loop.glue, url("stall"), cert()));
        ASSERT_FALSE(loop.glue->add(gets.back()->easy));
    }
    ASSERT_TRUE(loop.run_until([&] { return service_->stalled() == stalled_before + 20; }));
    // Their reads are pending: taking the transfers back closes the sockets
    // under those waits, which then complete against removed watches only.
    for (auto& g : gets) loop.glue->remove(g->easy);
    EXPECT_EQ(loop.glue->transfers(), 0u);
    EXPECT_EQ(loop.glue->sockets(), 0u);
    ASSERT_TRUE(loop.run_until([&] { return service_->stalled() == stalled_before; }));
    EXPECT_TRUE(loop.ended.empty());

    // The same with the whole handle closed under the pending waits.
    for (auto& g : gets) ASSERT_FALSE(loop.glue->add(g->easy));
    ASSERT_TRUE(loop.run_until([&] { return service_->stalled() == stalled_before + 20; }));
    loop.glue->close();
    EXPECT_EQ(loop.glue->transfers(), 0u);
    EXPECT_EQ(loop.glue->sockets(), 0u);
    loop.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(loop.ended.empty());
    EXPECT_TRUE(eventually([&] { return service_->stalled() == stalled_before; }));
}

// Curl's resolver hands its wake-up socket to the socket callback and
// closes it without the close callback; the connection made next gets the
// same number. A fresh glue has a fresh name cache, so each round resolves.
TEST_F(curl_glue_test, a_descriptor_number_curl_frees_behind_the_glue_is_watched_anew) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        glue_on_loop loop;
        easy_get get(*loop.glue, url("short"), cert());
        ASSERT_FALSE(loop.glue->add(get.easy));
        ASSERT_TRUE(loop.run_until([&] { return !loop.ended.empty(); }));
        EXPECT_EQ(loop.ended[get.easy], std::vector<error_code>{error_code{}});
        EXPECT_EQ(get.body, testing::stand_in_short_record());
    }
}

TEST(curl_glue_pool, a_pooled_connection_the_service_closes_is_reported_once) {
    testing::stand_in_options closing;
    closing.idle_close = std::chrono::milliseconds(200);
    geo_stand_in service(closing);
    glue_on_loop loop;
    int lost = 0;
    loop.glue->watch_pool([&] { ++lost; });
    easy_get get(*loop.glue, service.base_url() + "/short/json/", service.cert_file());
    ASSERT_FALSE(loop.glue->add(get.easy));
    ASSERT_TRUE(loop.run_until([&] { return !loop.ended.empty(); }));
    EXPECT_EQ(loop.ended[get.easy], std::vector<error_code>{error_code{}});
    // Idle in curl's pool, still watched by the glue until it closes.
    EXPECT_EQ(loop.glue->sockets(), 1u);
    EXPECT_EQ(lost, 0);
    ASSERT_TRUE(loop.run_until([&] { return lost == 1; }));
    loop.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lost, 1);
    // The next transfer does not take the closed one: curl sees it closed.
    easy_get again(*loop.glue, service.base_url() + "/short/json/", service.cert_file());
    ASSERT_FALSE(loop.glue->add(again.easy));
    ASSERT_TRUE(loop.run_until([&] { return loop.ended.count(again.easy) == 1; }));
    EXPECT_EQ(loop.ended[again.easy], std::vector<error_code>{error_code{}});
    EXPECT_EQ(service.handshakes(), 2u);
}

// A pooled connection taken by a transfer that curl pauses before its
// request goes: the answer waits on it for the resume, and is neither read
// away as the service's closing alert nor reported as a connection lost.
TEST(curl_glue_pool, an_answer_held_by_a_pause_on_a_pooled_connection_is_kept) {
    geo_stand_in service;
    glue_on_loop loop;
    int lost = 0;
    loop.glue->watch_pool([&] { ++lost; });
    easy_get first(*loop.glue, service.base_url() + "/short/json/", service.cert_file());
    ASSERT_FALSE(loop.glue->add(first.easy));
    ASSERT_TRUE(loop.run_until([&] { return !loop.ended.empty(); }));
    ASSERT_EQ(loop.ended[first.easy], std::vector<error_code>{error_code{}});

    easy_get big(*loop.glue, service.base_url() + "/big/json/", service.cert_file());
    // Paused once the connection is chosen, before the request goes.
    const auto pause_at_once = +[](void* easy, char*, char*, int, int) -> int {
        curl_easy_pause(static_cast<CURL*>(easy), CURLPAUSE_RECV);
        return CURL_PREREQFUNC_OK;
    };
    curl_easy_setopt(big.easy, CURLOPT_PREREQFUNCTION, pause_at_once);
    curl_easy_setopt(big.easy, CURLOPT_PREREQDATA, static_cast<void*>(big.easy));
    ASSERT_FALSE(loop.glue->add(big.easy));
    // Long enough for the answer to reach the idle-looking connection.
    loop.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(loop.ended.count(big.easy), 0u);
    EXPECT_EQ(lost, 0);
    ASSERT_FALSE(loop.glue->resume(big.easy));
    ASSERT_TRUE(loop.run_until([&] { return loop.ended.count(big.easy) == 1; }));
    EXPECT_EQ(loop.ended[big.easy], std::vector<error_code>{error_code{}});
    EXPECT_EQ(big.body.size(), testing::stand_in_big_body().size());
    EXPECT_TRUE(big.body == testing::stand_in_big_body());
    EXPECT_EQ(service.handshakes(), 1u);
    EXPECT_EQ(lost, 0);
}

TEST_F(curl_glue_test, a_transfer_added_twice_is_refused_with_curls_own_code) {
    glue_on_loop loop;
    easy_get get(*loop.glue, url("short"), cert());
    ASSERT_FALSE(loop.glue->add(get.easy));
    const error_code again = loop.glue->add(get.easy);
    EXPECT_EQ(again, error_code(CURLM_ADDED_ALREADY, curl_multi_category()));
    EXPECT_EQ(again.message(), curl_multi_strerror(CURLM_ADDED_ALREADY));
    // The first add stands: the transfer ends once, and well.
    ASSERT_TRUE(loop.run_until([&] { return !loop.ended.empty(); }));
    loop.run_for(std::chrono::milliseconds(20));
    ASSERT_EQ(loop.ended[get.easy].size(), 1u);
    EXPECT_FALSE(loop.ended[get.easy][0]);
    EXPECT_EQ(get.body, testing::stand_in_short_record());
}

// Opens the socket for curl and registers it with the loop's reactor first,
// so that the glue's own registration of it is refused.
struct reactor_squatter {
    static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* address) {
        auto& s = *static_cast<reactor_squatter*>(self);
        const int fd = ::socket(address->family, address->socktype, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        s.descriptor.assign(fd);
        return fd;
    }
    // Forgets the socket without closing it: curl owns it.
    void let_go() {
        if (descriptor.is_open()) descriptor.release();
    }
    net::posix::stream_descriptor descriptor;
};

TEST_F(curl_glue_test, a_socket_the_reactor_refuses_fails_every_transfer_with_the_multi_code_and_the_handle_goes_on) {
    reactor_squatter* squatter_of_loop = nullptr;
    CURL* victim_easy = nullptr;
    glue_on_loop loop([&](CURL* easy, error_code) {
        // Curl closed the socket with the transfer: let go before its number returns.
        if (easy == victim_easy) squatter_of_loop->let_go();
    });
    reactor_squatter squatter{net::posix::stream_descriptor(loop.ioc)};
    squatter_of_loop = &squatter;

    const std::size_t stalled_before = service_->stalled();
    easy_get bystander(*loop.glue, url("stall"), cert());
    ASSERT_FALSE(loop.glue->add(bystander.easy));
    ASSERT_TRUE(loop.run_until([&] { return service_->stalled() == stalled_before + 1; }));

    easy_get victim(*loop.glue, url("short"), cert());
    victim_easy = victim.easy;
    curl_easy_setopt(victim.easy, CURLOPT_OPENSOCKETFUNCTION, &reactor_squatter::open);
    curl_easy_setopt(victim.easy, CURLOPT_OPENSOCKETDATA, &squatter);
    ASSERT_FALSE(loop.glue->add(victim.easy));
    ASSERT_TRUE(loop.run_until([&] { return loop.ended.size() == 2; }));
    const error_code multi_failure(CURLM_ABORTED_BY_CALLBACK, curl_multi_category());
    EXPECT_EQ(loop.ended[victim.easy], std::vector<error_code>{multi_failure});
    EXPECT_EQ(loop.ended[bystander.easy], std::vector<error_code>{multi_failure});
    EXPECT_EQ(loop.glue->transfers(), 0u);
    EXPECT_FALSE(squatter.descriptor.is_open());

    // With no transfer left in it, the handle takes new ones again.
    easy_get after(*loop.glue, url("short"), cert());
    ASSERT_FALSE(loop.glue->add(after.easy));
    ASSERT_TRUE(loop.run_until([&] { return loop.ended.count(after.easy) == 1; }));
    EXPECT_EQ(loop.ended[after.easy], std::vector<error_code>{error_code{}});
    EXPECT_EQ(after.body, testing::stand_in_short_record());
}

// Nothing thrown on the glue's loop may vanish or reach std::terminate: it
// ends the process through the fatal line, with status 1.
TEST(curl_glue_death, what_a_handler_or_a_callback_throws_ends_through_the_fatal_line) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            glue_on_loop loop([](CURL*, error_code) { throw std::logic_error("a fault in a done handler"); });
            easy_get refused(*loop.glue, "http://127.0.0.1:1/", "");
            loop.glue->add(refused.easy);
            loop.run_for(std::chrono::seconds(5));
        },
        ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ http client: a fault in a done handler\n$");

    EXPECT_EXIT(
        {
            geo_stand_in service;
            glue_on_loop loop;
            easy_get get(*loop.glue, service.base_url() + "/short/json/", service.cert_file());
            using header_fn = std::size_t (*)(char*, std::size_t, std::size_t, void*);
            const header_fn throwing = [](char*, std::size_t, std::size_t, void* glue) -> std::size_t {
                return static_cast<curl_glue*>(glue)->callback<std::size_t>(
                    0, []() -> std::size_t { throw std::runtime_error("a fault in a header callback"); });
            };
            curl_easy_setopt(get.easy, CURLOPT_HEADERFUNCTION, throwing);
            curl_easy_setopt(get.easy, CURLOPT_HEADERDATA, loop.glue.get());
            loop.glue->add(get.easy);
            loop.run_for(std::chrono::seconds(5));
        },
        ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ http client: a fault in a header callback\n$");
}

}  // namespace
}  // namespace cellar
