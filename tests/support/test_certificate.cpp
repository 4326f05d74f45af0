#include "test_certificate.hpp"

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace cellar::testing {

namespace {

// Serial numbers differ between certificates of one run and between runs.
long next_serial() {
    static std::atomic<long> counter{static_cast<long>(std::time(nullptr) & 0xffffff) << 6};
    return ++counter;
}

void write_pem(const std::string& path, bool (*write)(FILE*, const void*), const void* object) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("certificate: cannot write " + path);
    const bool written = write(f, object);
    if (std::fclose(f) != 0 || !written) throw std::runtime_error("certificate: cannot write " + path);
}

}  // namespace

test_certificate::test_certificate(const std::vector<std::string>& host_names) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (!key_ || !cert_) {
        X509_free(cert_);
        EVP_PKEY_free(key_);
        throw std::runtime_error("certificate: allocation failed");
    }
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), next_serial());
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert_, name);
    // Its own authority, so that a trust file holding it alone verifies it.
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& n : host_names) {
        // An address literal is an address name: a client matches it against IP names only.
        unsigned char raw[16];
        const bool literal = ::inet_pton(AF_INET, n.c_str(), raw) == 1 || ::inet_pton(AF_INET6, n.c_str(), raw) == 1;
        names += (literal ? ",IP:" : ",DNS:") + n;
    }
    add_extension(NID_subject_alt_name, names.c_str());
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("certificate: signing failed");
}

test_certificate::~test_certificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

void test_certificate::add_extension(int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate: bad extension");
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
}

void test_certificate::write_key(const std::string& path) const {
    write_pem(
        path,
        [](FILE* f, const void* k) {
            return PEM_write_PrivateKey(f, static_cast<const EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        },
        key_);
}

void test_certificate::write_cert(const std::string& path) const {
    write_pem(
        path, [](FILE* f, const void* c) { return PEM_write_X509(f, static_cast<const X509*>(c)) == 1; }, cert_);
}

std::string test_certificate::hashed_name() const {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert_));
    return name;
}

}  // namespace cellar::testing
