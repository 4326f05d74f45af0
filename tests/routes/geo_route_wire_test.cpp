// /geo through the real server on 127.0.0.1, against the local HTTPS
// stand-in: the forwarded address picks the stand-in's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_environment.hpp"
#include "fixture_files.hpp"
#include "geo_client_loop.hpp"
#include "geo_stand_in.hpp"
#include "routes/geo_route.hpp"
#include "routes/router.hpp"
#include "server.hpp"
#include "wire_client.hpp"

namespace cellar {
namespace {

namespace stand_in = cellar::testing;

using stand_in::eventually;

// The stand-in, a client with the given limits, and a server whose /geo
// asks the stand-in. Destroyed in reverse: server, then client, then service.
struct geo_site {
    // Builds the site in the order its parts depend on each other: the handler needs the running
    // client, and the server needs the filled table. Port "0" lets the system pick a free port,
    // which port() then reports. A failed listen throws, since a constructor has no other way to
    // stop the test.
    explicit geo_site(stand_in::geo_stand_in& service, http_client_limits limits = {},
                      std::shared_ptr<lookup_report> report = {})
        : client(limits) {
        table.files = &fixture::files();
        table.geo = make_geo_handler(client.client(), service.base_url(), std::move(report));
        srv = std::make_unique<server>(dispatcher(table), 2);
        if (auto error = srv->listen("0")) throw std::runtime_error(*error);
        srv->start();
    }
    // No lookup may still hold a handler's completion when the server's
    // loops go: let them end first.
    ~geo_site() {
        // Runs before any member is destroyed, so the client and the server are both still working
        // while the last transfers end. A lookup held back by the service must be let go before
        // this point, or the wait fails.
        EXPECT_TRUE(eventually([&] { return client.client().transfers_in_flight() == 0; }));
    }
    unsigned short port() const { return srv->local_port(); }

    // The order of these members matters: the last declared is destroyed first, so the server goes
    // before the client its handler uses. The server is held by pointer because it can only be
    // made once the constructor's body has filled the table.
    stand_in::client_loop client;
    routes table;
    std::unique_ptr<server> srv;
};

class geo_wire_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new stand_in::geo_stand_in();
        // The trust is set before the client is made, an order that the tests with a site of their
        // own keep as well.
        stand_in::trust_only(service_->cert_file());
        http_client_limits limits;
        // Short, so that the lookup of "stall" ends in its 502 soon instead of holding up the
        // suite.
        limits.head_timeout = std::chrono::milliseconds(300);
        site_ = new geo_site(*service_, limits);
    }
    static void TearDownTestSuite() {
        // The site goes first: its destructor waits for transfers that still need the service.
        delete site_;
        delete service_;
    }

    // One request on a fresh connection.
    static wire::answer ask(const std::string& request, bool head = false) {
        wire::client c(site_->port());
        EXPECT_TRUE(c.send(request));
        auto a = c.read_answer(head);
        EXPECT_TRUE(a.has_value()) << request;
        // With no answer the caller gets an empty one, so its own checks fail too, but nothing
        // reads through an empty optional.
        return a.value_or(wire::answer{});
    }
    static std::string get_for(const std::string& address, const std::string& method = "GET",
                               const std::string& version = "HTTP/1.1") {
        // The address goes into the field as it is, with nothing escaped, so a caller can pass a
        // list or path characters and see what the route makes of them.
        return method + " /geo " + version + "\r\nHost: site\r\nX-Forwarded-For: " + address + "\r\n\r\n";
    }
    // Sorted, so that callers can compare with a full list whatever order the fields were sent in.
    // A field too many, or one sent twice, then shows up as well.
    static std::vector<std::string> header_names(const wire::answer& a) {
        std::vector<std::string> names;
        for (const auto& h : a.headers) names.push_back(h.first);
        std::sort(names.begin(), names.end());
        return names;
    }

    static stand_in::geo_stand_in* service_;
    static geo_site* site_;
};

stand_in::geo_stand_in* geo_wire_test::service_ = nullptr;
geo_site* geo_wire_test::site_ = nullptr;

// The service's own status never reaches the visitor here: its 429 and its 3xx without a Location
// both become a 200 around the body it sent. Only the way the body is framed differs between the
// rows.
TEST_F(geo_wire_test, any_answer_of_the_service_is_a_200_with_its_body_and_our_type) {
    struct row {
        const char* name;
        std::string address;
        std::string body;
        bool chunked;  // 512 bytes or more
    };
    const row rows[] = {
        {"short record - exact length", "short", stand_in::stand_in_short_record(), false},
        {"long record - streamed chunked", "long", stand_in::stand_in_long_record(), true},
        {"429 error object - passed on as 200", "ratelimited", stand_in::stand_in_error_record(), false},
        {"empty body - length 0", "empty", "", false},
        {"gzip body - decoded", "gzip", stand_in::stand_in_short_record(), false},
        {"3xx without Location - its body", "moved-nowhere", stand_in::stand_in_moved_body(), false},
        {"nine redirects - the final answer", "redirects-9", stand_in::stand_in_short_record(), false},
        {"1 MiB - every byte in order", "big", stand_in::stand_in_big_body(), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const wire::answer a = ask(get_for(r.address));
        EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        // Compared inside EXPECT_TRUE, so a mismatch prints two sizes and not a mebibyte of text.
        EXPECT_TRUE(a.body == r.body) << a.body.size() << " bytes of " << r.body.size();
        EXPECT_EQ(a.chunked, r.chunked);
        if (r.chunked) {
            // The full list of names is checked, so a field of the service's answer that leaked
            // through would fail here. A chunked answer must not carry a Content-Length beside its
            // Transfer-Encoding.
            EXPECT_EQ(header_names(a), (std::vector<std::string>{"Content-Type", "Date", "Transfer-Encoding"}));
        } else {
            EXPECT_EQ(header_names(a), (std::vector<std::string>{"Content-Length", "Content-Type", "Date"}));
            EXPECT_EQ(a.header("Content-Length"), std::to_string(r.body.size()));
        }
    }
}

// "redirects-10" is one redirect more than the "redirects-9" that still succeeds in the test
// above, so the two together fix the limit. "stall" runs into the head timeout set for the suite.
TEST_F(geo_wire_test, no_answer_from_the_service_is_the_502_error_answer) {
    const std::string expected_body = "{\"error\":\"geo failed\"}\n";
    for (const char* address : {"redirects-10", "stall"}) {
        SCOPED_TRACE(address);
        const wire::answer a = ask(get_for(address));
        EXPECT_EQ(a.status_line, "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
        // The 23 bytes are the 22 characters of the JSON object and the newline after it.
        EXPECT_EQ(a.header("Content-Length"), "23");
        EXPECT_EQ(a.body, expected_body);
    }

    // A service that does not listen at all: port 1 on loopback refuses.
    routes table;
    table.files = &fixture::files();
    // Uses the suite's client with another base address, so this server differs from the shared
    // site only in whom it asks.
    table.geo = make_geo_handler(site_->client.client(), "https://127.0.0.1:1");
    server srv(dispatcher(table), 1);
    ASSERT_FALSE(srv.listen("0"));
    srv.start();
    wire::client c(srv.local_port());
    c.send(get_for("short"));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502);
    EXPECT_EQ(a->body, expected_body);
}

// HTTP/1.0 knows no chunked coding. A short record can still be sent with its length, but a long
// one, whose length is not known when the head goes out, can only be ended by closing the
// connection.
TEST_F(geo_wire_test, http_1_0_visitors_get_a_length_or_the_end_of_the_connection) {
    {
        const wire::answer a = ask(get_for("short", "GET", "HTTP/1.0"));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Length"), std::to_string(stand_in::stand_in_short_record().size()));
        EXPECT_EQ(a.body, stand_in::stand_in_short_record());
    }
    wire::client c(site_->port());
    c.send(get_for("long", "GET", "HTTP/1.0"));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // With neither field the visitor has nothing but the close to tell it where the body ends, so
    // the check for a closed connection below belongs to the framing.
    EXPECT_FALSE(a->header("Content-Length"));
    EXPECT_FALSE(a->header("Transfer-Encoding"));
    EXPECT_TRUE(a->body == stand_in::stand_in_long_record()) << a->body.size();
    EXPECT_TRUE(c.closed());
}

TEST_F(geo_wire_test, head_looks_up_and_sends_no_body) {
    for (const char* address : {"short", "long"}) {
        SCOPED_TRACE(address);
        const auto before = service_->requests().size();
        wire::client c(site_->port());
        c.send(get_for(address, "HEAD"));
        // The flag tells the client that no body follows. Without it the client would take the
        // Content-Length of the short record at its word and wait for bytes that never come.
        auto a = c.read_answer(true);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->header("Content-Type"), "application/json");
        // A short record's length is known before the head; a long one streams.
        if (std::string(address) == "short") {
            EXPECT_EQ(a->header("Content-Length"), std::to_string(stand_in::stand_in_short_record().size()));
        } else {
            EXPECT_FALSE(a->header("Content-Length"));
        }
        // A HEAD costs one real lookup: it is neither skipped nor made twice.
        EXPECT_EQ(service_->requests().size(), before + 1);
        // Nothing follows the head: the next answer on the connection comes clean.
        c.send(get_for("short"));
        auto next = c.read_answer();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(next->body, stand_in::stand_in_short_record());
    }
}

// Each row sends a raw request and checks what the service was asked. The forwarded value is cut
// down first: of a list the part after the last comma counts, and "short:1" loses its port. What
// remains is escaped into a single path segment, so "../x?y=1" becomes "..%2Fx%3Fy%3D1", with no
// slash or question mark left to change the path.
TEST_F(geo_wire_test, the_visitors_request_shapes_only_the_looked_up_address) {
    struct row {
        const char* name;
        std::string request;
        std::string service_target;
    };
    const row rows[] = {
        {"query ignored", "GET /geo?lat=52&lon=4 HTTP/1.1\r\nHost: s\r\nX-Forwarded-For: short\r\n\r\n",
         "/short/json/"},
        {"POST like GET", "POST /geo HTTP/1.1\r\nHost: s\r\nX-Forwarded-For: short\r\nContent-Length: 3\r\n\r\nabc",
         "/short/json/"},
        {"first of two forwarded fields",
         "GET /geo HTTP/1.1\r\nHost: s\r\nX-Forwarded-For: short\r\nx-forwarded-for: long\r\n\r\n", "/short/json/"},
        {"empty first forwarded field - the peer",
         "GET /geo HTTP/1.1\r\nHost: s\r\nX-Forwarded-For:\r\nX-Forwarded-For: long\r\n\r\n", "/127.0.0.1/json/"},
        {"no forwarded field - the peer", "GET /geo HTTP/1.1\r\nHost: s\r\n\r\n", "/127.0.0.1/json/"},
        {"dot segments and a query escaped", get_for("../x?y=1"), "/..%2Fx%3Fy%3D1/json/"},
        {"a list - its last element", get_for("198.51.100.9, short"), "/short/json/"},
        {"cookies and other fields stay behind",
         "GET /geo HTTP/1.1\r\nHost: s\r\nCookie: id=1\r\nAuthorization: x\r\nX-Forwarded-For: short:1\r\n"
         "User-Agent: visitor\r\nAccept-Encoding: br\r\n\r\n",
         "/short/json/"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto before = service_->requests().size();
        const wire::answer a = ask(r.request);
        EXPECT_EQ(a.status, 200);
        const auto seen = service_->requests();
        // Must stop the test on a mismatch: if no new request had arrived, back() below would be
        // the one of an earlier row and the checks would judge the wrong request.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().target, r.service_target);
        std::vector<std::string> names;
        for (const auto& f : seen.back().fields) names.push_back(f.first);
        // Compared as a list, so the order counts and a fourth field would fail. Host, user agent
        // and encoding are the client's own, which the next two checks confirm against the
        // visitor's "visitor" and "br".
        EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "accept-encoding"}));
        EXPECT_NE(seen.back().field("user-agent"), "visitor");
        EXPECT_EQ(seen.back().field("accept-encoding"), "gzip");
    }
}

// What a connection carried after a cut-off chunked answer: its head, the
// body of its chunks, whether a last chunk came, and any bytes after them.
struct cut_off_answer {
    std::string head, body;
    bool last_chunk = false;
    std::string after;
};

// Takes a raw answer apart without expecting it to be complete, as it is meant for answers that
// break off. It stops at the first thing that is not a whole chunk and leaves the rest in after,
// so leftover bytes are seen and not lost. Without an end of head, everything is returned as the
// head.
cut_off_answer split_chunked(const std::string& raw) {
    cut_off_answer out;
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return {raw, {}, false, {}};
    // Keeps the line end of the last field, so that a search for a field with a line end on both
    // sides finds it in last place too.
    out.head = raw.substr(0, head_end + 2);
    std::size_t at = head_end + 4;
    while (at < raw.size()) {
        const std::size_t line_end = raw.find("\r\n", at);
        if (line_end == std::string::npos) break;
        // Chunk sizes are hexadecimal: a line "258" announces 600 bytes. The position then moves
        // on by 3 for the digits, 2 for the line end, 600 for the data and 2 for the line end
        // behind it, 607 in all.
        const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
        // The position stays on the zero line, so after a last chunk the field after is not empty
        // but starts with that line.
        if (size == 0) {
            out.last_chunk = true;
            break;
        }
        // A chunk counts only if all its data and the line end behind it arrived. A partial one
        // adds nothing to the body and remains in after.
        if (line_end + 2 + size + 2 > raw.size() || raw.compare(line_end + 2 + size, 2, "\r\n") != 0) break;
        out.body += raw.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    out.after = at < raw.size() ? raw.substr(at) : "";
    return out;
}

// The cut must be visible to the visitor. With a last chunk, or with the next answer following on
// the same connection, a truncated record would look like a whole one.
TEST_F(geo_wire_test, a_service_failure_mid_body_ends_the_copy_unframed_and_closes) {
    wire::client c(site_->port());
    // A body that ends normally gets its last chunk, and the connection stays.
    ASSERT_TRUE(c.send(get_for("long")));
    auto whole = c.read_answer();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->chunked);
    EXPECT_TRUE(whole->body == stand_in::stand_in_long_record()) << whole->body.size();

    // Cut off after 600 bytes, or after 100 (before the head would have gone
    // out): the 200 and those bytes are sent, but no last chunk follows and
    // the connection ends, so the request behind it goes unanswered.
    for (const auto& [choice, sent] : {std::pair{"reset", 600}, std::pair{"reset-early", 100}}) {
        SCOPED_TRACE(choice);
        wire::client cut(site_->port());
        // Both requests go out in one send, so the second is already waiting when the first answer
        // breaks off. Were it answered, its bytes would turn up in after.
        ASSERT_TRUE(cut.send(get_for(choice) + get_for("short")));
        cut.shutdown_send();  // a server that kept the connection ends it after answering both
        const cut_off_answer a = split_chunked(cut.read_to_close());
        // A search that may only match at position 0 is a test for the beginning of the string.
        EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.head;
        EXPECT_NE(a.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << a.head;
        EXPECT_FALSE(a.last_chunk);
        EXPECT_EQ(a.after, "") << "bytes after the cut-off answer";
        // What the service sent before the cut must arrive in full, which also holds for the 100
        // bytes that came before the head had gone out.
        EXPECT_EQ(a.body, stand_in::stand_in_long_record().substr(0, sent));
    }
}

// The lookup goes on without its visitor, so the service still sees the request, and the write to
// the closed connection must do no harm to the server.
TEST_F(geo_wire_test, a_visitor_who_leaves_does_not_cancel_the_lookup) {
    const auto before = service_->requests().size();
    {
        wire::client c(site_->port());
        c.send(get_for("gone-visitor"));
    }
    // Waits, because the inner block ends the connection right after sending, and the request may
    // reach the service only later.
    ASSERT_TRUE(eventually([&] { return service_->requests().size() == before + 1; }));
    EXPECT_EQ(service_->requests().back().target, "/gone-visitor/json/");
    // The server goes on serving.
    EXPECT_EQ(ask(get_for("short")).status, 200);

    // Gone in the middle of a long body: the copy fails at a write and the
    // transfer is released.
    {
        wire::client c(site_->port());
        c.send(get_for("big"));
        // Only the head is read, and the end of the block closes the connection with most of the 1
        // MiB body still to come.
        ASSERT_TRUE(c.read_answer(true));  // the head only
    }
    // The client is shared by the suite, so a count of zero also shows that no transfer of an
    // earlier test is still held.
    EXPECT_TRUE(eventually([&] { return site_->client.client().transfers_in_flight() == 0; }));
}

// The server has two loops and fifty lookups are held, so a lookup that blocked its loop would
// leave none to serve the pages. The pages and the extra lookup are answered while the fifty still
// wait.
TEST(geo_wire_concurrency, static_files_flow_while_fifty_lookups_wait) {
    // Declared before the site, so it outlives the site, whose destructor waits for the transfers
    // to end.
    stand_in::geo_stand_in service;
    ::setenv("SSL_CERT_FILE", service.cert_file().c_str(), 1);
    geo_site site(service);  // the default bounds: the held lookups keep waiting
    std::vector<std::unique_ptr<wire::client>> waiting;
    for (int i = 0; i < 50; ++i) {
        waiting.push_back(std::make_unique<wire::client>(site.port()));
        ASSERT_TRUE(waiting.back()->send("GET /geo HTTP/1.1\r\nHost: s\r\nX-Forwarded-For: gate\r\n\r\n"));
    }
    // All fifty must have reached the service first, or the pages might be served before the
    // lookups weigh on the server.
    ASSERT_TRUE(eventually([&] { return service.stalled() == 50; }));
    for (int i = 0; i < 5; ++i) {
        wire::client c(site.port());
        c.send("GET /pricing.html HTTP/1.1\r\nHost: s\r\n\r\n");
        auto page = c.read_answer();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->body, fixture::pricing_html);
    }
    // And a lookup of its own still answers.
    wire::client c(site.port());
    c.send("GET /geo HTTP/1.1\r\nHost: s\r\nX-Forwarded-For: short\r\n\r\n");
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, stand_in::stand_in_short_record());

    // Released, every waiting visitor gets the record.
    service.open_gate();
    // The gate is open by now, which the site's destructor needs too: it waits until no transfer
    // is in flight.
    for (auto& w : waiting) {
        auto held = w->read_answer();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->body, stand_in::stand_in_short_record());
    }
}

}  // namespace
}  // namespace cellar

namespace cellar {
namespace {

// Three connections for each of two loops make six, so of the forty lookups six are held by the
// service and thirty-four wait for a free connection.
TEST(geo_wire_burst, lookups_beyond_a_loops_bound_wait_for_its_connections_and_visitors_who_leave_pass_on) {
    stand_in::geo_stand_in service;
    stand_in::trust_only(service.cert_file());
    http_client_limits limits;
    limits.max_host_connections = 3;  // per loop: the server below runs two
    geo_site site(service, limits);
    std::vector<std::unique_ptr<wire::client>> visitors;
    for (int i = 0; i < 40; ++i) {
        visitors.push_back(std::make_unique<wire::client>(site.port()));
        ASSERT_TRUE(visitors.back()->send("GET /geo HTTP/1.1\r\nHost: s\r\nX-Forwarded-For: gate\r\n\r\n"));
    }
    // Six is only reached when each loop has used up its three, so both loops must have taken on
    // at least three of the forty visitors.
    ASSERT_TRUE(eventually([&] { return service.stalled() == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room to open more, which it must not
    EXPECT_EQ(service.stalled(), 6u);
    EXPECT_EQ(service.open_connections(), 6u);

    // Every fourth visitor leaves while its lookup waits, in curl or in the queue.
    for (std::size_t i = 0; i < visitors.size(); i += 4) visitors[i].reset();
    service.open_gate();
    for (auto& v : visitors) {
        if (!v) continue;
        auto a = v->read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, stand_in::stand_in_short_record());
    }
    // The lookups of those who left ran to their end too, on the same connections.
    EXPECT_TRUE(eventually([&] { return service.requests().size() == 40; }));
    EXPECT_TRUE(eventually([&] { return site.client.client().transfers_in_flight() == 0; }));
    // Still six handshakes after forty lookups: each connection was used again for the waiting
    // ones and none was opened anew.
    EXPECT_EQ(service.handshakes(), 6u);
}

TEST(geo_wire_report, failed_lookups_and_the_services_errors_are_counted_without_the_visitor) {
    stand_in::geo_stand_in service;
    stand_in::trust_only(service.cert_file());
    // The mutex and the lines are declared before the report and the site, so they are still there
    // for a line written while those two are being destroyed. The lock is needed because the test
    // reads the lines while the server's threads may add to them.
    std::mutex mutex;
    std::vector<std::string> lines;
    auto report = std::make_shared<lookup_report>(
        service.host(),
        [&](std::string_view line) {
            const std::lock_guard lock(mutex);
            // Copied into a string, since the view need not stay valid after the call.
            lines.emplace_back(line);
        },
        std::chrono::seconds(2));
    // Returns a copy, so the checks work on a fixed state without holding the lock.
    auto logged = [&] {
        const std::lock_guard lock(mutex);
        return lines;
    };
    geo_site site(service, {}, report);
    auto ask = [&](const std::string& address) {
        wire::client c(site.port());
        c.send("GET /geo?lat=1 HTTP/1.1\r\nHost: site\r\nX-Forwarded-For: " + address + "\r\n\r\n");
        return c.read_answer().value_or(wire::answer{}).status;
    };
    // The address picks the answer; in production it is the visitor's.
    EXPECT_EQ(ask("redirects-10"), 502);
    EXPECT_EQ(ask("ratelimited"), 200);
    // The first event of each kind is written at once, so two lines appear without waiting for the
    // period to end.
    ASSERT_TRUE(eventually([&] { return logged().size() == 2; })) << logged().size();
    // Nine lookups, a third of them failures. Together with the 429 after the first failure they
    // make the "3 of 10" expected below: the first failure itself went into the first line and is
    // not counted again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ask("redirects-10"), 502);
        EXPECT_EQ(ask("ratelimited"), 200);
        EXPECT_EQ(ask("short"), 200);
    }
    // Within the period nothing more; after it, one line of each kind with the
    // rest (the lookups counted from the first line on).
    EXPECT_EQ(logged().size(), 2u);
    ASSERT_TRUE(eventually([&] { return logged().size() == 4; })) << logged().size();
    const auto all = logged();
    EXPECT_EQ(all[0].rfind("geo: 1 of ", 0), 0u) << all[0];
    EXPECT_NE(all[0].find(" lookup of " + service.host() + " failed in the last minute: 1 redirect limit ("),
              std::string::npos)
        << all[0];
    EXPECT_EQ(all[1], "geo: " + service.host() + " answered 429 to 1 lookup in the last minute");
    std::vector<std::string> later(all.begin() + 2, all.end());
    // The two later lines may come in either order. Sorted, the one that goes on with a digit
    // comes before the one that goes on with the host's name.
    std::sort(later.begin(), later.end());
    EXPECT_NE(later[0].find("geo: 3 of 10 lookups of " + service.host() + " failed in the last minute: 3 redirect limit"),
              std::string::npos)
        << later[0];
    EXPECT_EQ(later[1], "geo: " + service.host() + " answered 429 to 3 lookups in the last minute");
    // Looks for the forwarded values, the path, the query and the peer's address in every line.
    // The single slash in the list rules out paths and URLs of any kind.
    for (const auto& line : all) {
        SCOPED_TRACE(line);
        // No address, no path, no query.
        for (const char* visitor : {"redirects-10", "ratelimited", "json", "lat=", "127.0.0.1", "/"})
            EXPECT_EQ(line.find(visitor), std::string::npos) << visitor;
    }
}

}  // namespace
}  // namespace cellar
