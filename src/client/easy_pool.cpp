#include "client/easy_pool.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "client/fatal_guard.hpp"

namespace cellar {

namespace {

std::string user_agent() {
    return std::string("cellar6310-web libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

curl_slist* no_accept_header() {
    // curl adds "Accept: */*" by itself; the service gets no more than it needs.
    static curl_slist* const list = curl_slist_append(nullptr, "Accept:");
    return list;
}

// Curl offers a TLS 1.2 session back only by its id, which a service
// without a session cache of its own (the default of common servers) cannot
// resume: with tickets allowed, a new connection resumes with any of them.
// `roots`, when loaded, are the trusted certificates every connection shares.
CURLcode prepare_tls(CURL*, void* ssl_ctx, void* roots) noexcept {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    if (roots) SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(roots));
    return CURLE_OK;
}

// The certificates curl would otherwise read for every new connection (this
// libcurl keeps them for the next one only when no directory is named, and
// names the host's by default): the bundle's hundred-odd roots cost
// milliseconds each time, enough to stall a burst of new connections. Null
// when a source cannot be read: curl then reads it itself and says why.
X509_STORE* load_roots(std::string file, std::string dir) {
    if (file.empty() || dir.empty()) {
        CURL* probe = curl_easy_init();
        if (!probe) return nullptr;
        char* default_file = nullptr;
        char* default_dir = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_file) == CURLE_OK && default_file && file.empty())
            file = default_file;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &default_dir) == CURLE_OK && default_dir && dir.empty())
            dir = default_dir;
        curl_easy_cleanup(probe);
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    bool ok = !file.empty() || !dir.empty();
    if (ok && !file.empty()) ok = X509_STORE_load_file(store, file.c_str()) == 1;
    if (ok && !dir.empty()) ok = X509_STORE_load_path(store, dir.c_str()) == 1;
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;
    }
    // The checks curl itself asks of the store it builds.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The callback gets an OpenSSL context only from curl's OpenSSL backend.
bool tls_is_openssl() {
    const char* tls = curl_version_info(CURLVERSION_NOW)->ssl_version;
    return tls && std::string_view(tls).starts_with("OpenSSL/");
}

}  // namespace

easy_setup::easy_setup(const http_client_limits& limits) : agent(user_agent()), limits_(limits) {}

void easy_setup::read() {
    settings_.proxies = proxy_environment::from_process();
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    settings_.ca_file = file ? file : "";
    settings_.ca_dir = dir ? dir : "";
    if (tls_is_openssl()) roots_ = load_roots(settings_.ca_file, settings_.ca_dir);
    share_ = curl_share_init();
    if (!share_) return;
    const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &easy_setup::lock) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &easy_setup::unlock) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this)) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
        // Sharing only saves work: without it each part resolves and shakes hands alone.
        curl_share_cleanup(share_);
        share_ = nullptr;
    }
}

easy_setup::~easy_setup() {
    // Refused only while an easy handle still uses it, which cannot be
    // once every part is gone; at worst the share stays allocated.
    if (share_) curl_share_cleanup(share_);
    if (roots_) X509_STORE_free(roots_);
}

// An easy handle with the options every transfer shares: a spare one
// from an earlier transfer, else a new one. Null, with curl's code in
// `failure`, when curl refuses.
CURL* easy_pool::take(std::unique_ptr<request_url>& url, CURLcode& failure) {
    if (!spares_.empty()) {
        CURL* easy = spares_.back().easy;
        url = std::move(spares_.back().url);
        spares_.pop_back();
        return easy;
    }
    url = std::make_unique<request_url>();
    CURL* easy = url->native() ? curl_easy_init() : nullptr;
    if (!easy) {
        url.reset();
        failure = CURLE_OUT_OF_MEMORY;
        return nullptr;
    }
    const process_settings& settings = setup_.settings();
    easy_options o{easy};
    o.set(CURLOPT_CURLU, url->native(), "CURLOPT_CURLU");
    o.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    o.set(CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
    o.set(CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
    o.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    o.set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS}, "CURLOPT_HTTP_VERSION");
    o.set(CURLOPT_PATH_AS_IS, 1L, "CURLOPT_PATH_AS_IS");
    o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()),
          "CURLOPT_CONNECTTIMEOUT_MS");
    o.set(CURLOPT_TCP_KEEPALIVE, 1L, "CURLOPT_TCP_KEEPALIVE");
    o.set(CURLOPT_TCP_KEEPIDLE, 30L, "CURLOPT_TCP_KEEPIDLE");
    o.set(CURLOPT_TCP_KEEPINTVL, 30L, "CURLOPT_TCP_KEEPINTVL");
    o.set(CURLOPT_MAXAGE_CONN, static_cast<long>(limits_.idle_close_after.count()), "CURLOPT_MAXAGE_CONN");
    o.set(CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(limits_.dns_cache_lifetime.count()),
          "CURLOPT_DNS_CACHE_TIMEOUT");
    o.set(CURLOPT_ACCEPT_ENCODING, "gzip", "CURLOPT_ACCEPT_ENCODING");
    // Curl copies the request head into its upload buffer for TLS (64 KiB
    // unless told): a GET's head needs the smallest one curl allows.
    o.set(CURLOPT_UPLOAD_BUFFERSIZE, 16384L, "CURLOPT_UPLOAD_BUFFERSIZE");
    o.set(CURLOPT_USERAGENT, setup_.agent.c_str(), "CURLOPT_USERAGENT");
    if (CURLSH* share = setup_.share()) o.set(CURLOPT_SHARE, share, "CURLOPT_SHARE");
    o.set(CURLOPT_HTTPHEADER, no_accept_header(), "CURLOPT_HTTPHEADER");
    o.set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
    o.set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
    static const bool openssl = tls_is_openssl();
    X509_STORE* roots = openssl ? setup_.roots() : nullptr;
    if (openssl) {
        o.set(CURLOPT_SSL_CTX_FUNCTION, &prepare_tls, "CURLOPT_SSL_CTX_FUNCTION");
        o.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots), "CURLOPT_SSL_CTX_DATA");
    }
    if (roots) {
        // Curl reads nothing for the service: the shared roots replace its store.
        o.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CURLOPT_CAINFO");
        o.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CURLOPT_CAPATH");
    }
    if (!settings.ca_file.empty()) {
        if (!roots) o.set(CURLOPT_CAINFO, settings.ca_file.c_str(), "CURLOPT_CAINFO");
        o.set(CURLOPT_PROXY_CAINFO, settings.ca_file.c_str(), "CURLOPT_PROXY_CAINFO");
    }
    if (!settings.ca_dir.empty()) {
        if (!roots) o.set(CURLOPT_CAPATH, settings.ca_dir.c_str(), "CURLOPT_CAPATH");
        o.set(CURLOPT_PROXY_CAPATH, settings.ca_dir.c_str(), "CURLOPT_PROXY_CAPATH");
    }
    o.set(CURLOPT_NOPROXY, settings.proxies.no_proxy.c_str(), "CURLOPT_NOPROXY");
    // The proxy's own CONNECT answer must not look like the service's head.
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "CURLOPT_SUPPRESS_CONNECT_HEADERS");
    o.set(CURLOPT_HEADERFUNCTION, on_header_, "CURLOPT_HEADERFUNCTION");
    o.set(CURLOPT_WRITEFUNCTION, on_write_, "CURLOPT_WRITEFUNCTION");
    if (o.failure == CURLE_OK) return easy;
    failure = o.failure;
    curl_easy_cleanup(easy);
    url.reset();
    return nullptr;
}

// Kept for the next transfer unless it ended paused (curl would carry
// the pause over) or enough wait already.
// The URL handle goes after the easy handle that points at it.
void easy_pool::give_back(CURL* easy, std::unique_ptr<request_url> url, bool paused) noexcept {
    if (!closed_ && !paused && spares_.size() < spares_kept) {
        bool room = false;
        call_guarded([&] {
            spares_.emplace_back();
            room = true;
        });
        if (room) {
            spares_.back() = {easy, std::move(url)};
            return;
        }
    }
    curl_easy_cleanup(easy);
}

void easy_pool::drop() noexcept {
    for (const auto& kept : spares_) curl_easy_cleanup(kept.easy);
    spares_.clear();
}

}  // namespace cellar
