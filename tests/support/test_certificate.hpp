// The one certificate maker of the C++ tests: a self-signed certificate for
// 127.0.0.1, localhost and any host names or addresses asked for, with a fresh P-256 key and serial
// number for each object, so that two stand-ins never trust each other's certificate.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace cellar::testing {

class test_certificate {
public:
    explicit test_certificate(const std::vector<std::string>& host_names = {});
    ~test_certificate();
    test_certificate(const test_certificate&) = delete;
    test_certificate& operator=(const test_certificate&) = delete;

    X509* cert() const noexcept { return cert_; }
    EVP_PKEY* key() const noexcept { return key_; }

    // PEM files of the key and of the certificate.
    void write_key(const std::string& path) const;
    void write_cert(const std::string& path) const;
    // The certificate's file name in OpenSSL's hashed folder layout ("<hash>.0").
    std::string hashed_name() const;

private:
    void add_extension(int nid, const char* value);

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace cellar::testing
