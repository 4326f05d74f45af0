// Easy handles with every option the transfers of one client share, kept
// for the next transfer (set-up saved per lookup against the memory of
// handles kept, some 40 KB each), and what they are set up from: the
// settings read from the environment once, the share of TLS sessions and
// names, and the trusted roots, common to every part of the client.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_limits.hpp"
#include "client/request_url.hpp"
#include "client/transfer_policy.hpp"

namespace cellar {

// Easy-handle options: the first failure is kept, with the option's name.
struct easy_options {
    CURL* easy;
    CURLcode failure = CURLE_OK;
    const char* failed_option = nullptr;

    template <typename T>
    void set(CURLoption option, T value, const char* name) {
        if (failure != CURLE_OK) return;
        const CURLcode c = curl_easy_setopt(easy, option, value);
        if (c != CURLE_OK) {
            failure = c;
            failed_option = name;
        }
    }
};

// The settings read from the environment, once.
struct process_settings {
    proxy_environment proxies;
    std::string ca_file;
    std::string ca_dir;
};

// What every part of one client sets its handles up from.
class easy_setup {
public:
    explicit easy_setup(const http_client_limits& limits);
    ~easy_setup();
    easy_setup(const easy_setup&) = delete;
    easy_setup& operator=(const easy_setup&) = delete;

    const http_client_limits& limits() const noexcept { return limits_; }
    const std::string agent;

    // Read at the first lookup on any part, once curl is initialised.
    const process_settings& settings() {
        std::call_once(read_once_, [this] { read(); });
        return settings_;
    }
    // TLS sessions and name lookups of every part; null if curl could not make it.
    CURLSH* share() {
        settings();
        return share_;
    }
    // The trusted roots every new connection takes; null: curl reads them.
    X509_STORE* roots() {
        settings();
        return roots_;
    }

private:
    const http_client_limits& limits_;
    void read();

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
        static_cast<easy_setup*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
        static_cast<easy_setup*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    std::once_flag read_once_;
    process_settings settings_;
    CURLSH* share_ = nullptr;
    X509_STORE* roots_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;

};

// The spare handles of one part, on its loop.
class easy_pool {
public:
    easy_pool(easy_setup& setup, curl_write_callback on_header, curl_write_callback on_write)
        : setup_(setup), limits_(setup.limits()), on_header_(on_header), on_write_(on_write) {}
    ~easy_pool() { drop(); }
    easy_pool(const easy_pool&) = delete;
    easy_pool& operator=(const easy_pool&) = delete;

    // A spare handle from an earlier transfer, else a new one with its URL
    // handle in `url`. Null, with curl's code in `failure`, when curl refuses.
    CURL* take(std::unique_ptr<request_url>& url, CURLcode& failure);
    // Kept for the next transfer unless it ended paused (curl would carry
    // the pause over), the pool is closed or enough wait already.
    void give_back(CURL* easy, std::unique_ptr<request_url> url, bool paused) noexcept;
    // Every spare goes (a part falling idle gives the memory back).
    void drop() noexcept;
    void close() noexcept {
        closed_ = true;
        drop();
    }

private:
    struct spare {
        CURL* easy = nullptr;
        std::unique_ptr<request_url> url;  // goes after the easy handle that points at it
    };
    static constexpr std::size_t spares_kept = 64;

    easy_setup& setup_;
    const http_client_limits& limits_;
    curl_write_callback on_header_;
    curl_write_callback on_write_;
    std::vector<spare> spares_;
    bool closed_ = false;
};

}  // namespace cellar
