// A local stand-in for the geolocation service, and a proxy, for tests
// and the bench. Both run on a thread of their own and are reached by a host
// name that the system resolver maps to one loopback address (127.0.0.1, or
// 127.0.1.1 as Debian maps the machine's own name), listening on exactly that
// address, as the real service is: an address literal only where a case is
// about literals.
//
// The stand-in serves HTTPS with a self-signed certificate made at start-up
// for that name (written to cert_file() for SSL_CERT_FILE, and into
// cert_dir()). Like public services it may close connections left idle, with
// or without its TLS closing alert. The first path segment, the looked-up
// address, chooses the answer:
//   long            200, a JSON record of 2000 bytes (self-labelled blocks)
//   big             200, 1 MiB of self-labelled blocks
//   short           200, a short JSON record
//   ratelimited     429, a JSON error object
//   empty           200, no body
//   gzip            200, the short record gzip-encoded (when gzip was offered)
//   redirects-N     302 to /redirects-(N-1)/json/; redirects-0 is the short record
//   moved-nowhere   302 without Location, a JSON body
//   trailers        302 to /short/json/, its chunked body ending in a trailer field
//   to-plain        301 to http://127.0.0.1:9/short/json/ (nothing listens there)
//   elsewhere       302 to redirect_elsewhere()'s base + /short/json/
//   drop-if-reused  as short on a new connection; on a reused one, closed unanswered
//   stall           reads the request, never answers
//   gate            waits until open_gate(), then answers as short
//   trickle         200, the long record in eight pieces 40 ms apart
//   stall-body      head and 600 bytes of 2000, then nothing
//   reset           head and 600 bytes of 2000, then a TCP reset
//   reset-early     head and 100 bytes of 2000, then a TCP reset
//   anything else   200, {"ip":"<segment>"}
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cellar::testing {

struct seen_request {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased

    // The value of the first field called `name` (lower case), or "" if absent.
    std::string field(const std::string& name) const;
    bool has(const std::string& name) const;
};

// Body helpers shared by tests: what the stand-in sends for each choice.
std::string stand_in_long_record();  // 2000 bytes
std::string stand_in_big_body();     // 1 MiB
std::string stand_in_short_record();
std::string stand_in_error_record();  // the 429 body
std::string stand_in_moved_body();    // the body of the 302 without Location

// How the stand-in speaks TLS: as OpenSSL does by default, or TLS 1.2 with
// no session cache of its own, so that only a session ticket the client
// offers back resumes a session (as many servers are set up by default).
enum class stand_in_tls { openssl_default, tls12_tickets_only };

struct stand_in_options {
    stand_in_tls tls = stand_in_tls::openssl_default;
    std::string host;                         // the name base_url() uses; "" for loopback_name()
                                              // (it listens on the name's one IPv4 loopback address)
    std::chrono::milliseconds idle_close{0};  // a connection idle this long is closed; 0: never
    bool close_alert = true;                  // ...after sending TLS's closing alert
};

class geo_stand_in {
public:
    explicit geo_stand_in(stand_in_tls tls = stand_in_tls::openssl_default);
    explicit geo_stand_in(stand_in_options options);
    ~geo_stand_in();
    geo_stand_in(const geo_stand_in&) = delete;
    geo_stand_in& operator=(const geo_stand_in&) = delete;

    unsigned short port() const;
    std::string base_url() const;     // "https://<host>:<port>"
    std::string literal_url() const;  // "https://<the address it listens on>:<port>"
    std::string authority() const;    // "<host>:<port>", as a Host field names it
    const std::string& host() const;
    void redirect_elsewhere(const std::string& base);  // where "elsewhere" leads
    const std::string& cert_file() const;
    const std::string& cert_dir() const;  // the same certificate, for SSL_CERT_DIR

    std::vector<seen_request> requests() const;
    std::size_t handshakes() const;          // completed TLS handshakes
    std::size_t resumed_handshakes() const;  // of those, the ones that resumed a session
    std::size_t open_connections() const;    // connections currently open
    std::size_t stalled() const;             // requests now held by a stall or the gate
    std::size_t idle_closed() const;         // connections it closed for being idle
    void open_gate();                        // answers every request at the gate, now and later

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

class connect_proxy {
public:
    connect_proxy();
    ~connect_proxy();
    connect_proxy(const connect_proxy&) = delete;
    connect_proxy& operator=(const connect_proxy&) = delete;

    std::string url() const;                           // "http://<loopback_name()>:<port>"
    std::string literal_url() const;                   // "http://<its address>:<port>"
    std::vector<std::string> connect_targets() const;  // "host:port" of every CONNECT
    std::vector<std::string> plain_requests() const;   // request lines of plain requests (answered 502)

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace cellar::testing
