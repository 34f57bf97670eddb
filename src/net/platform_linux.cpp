#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <idn2.h>

#include <algorithm>

#include "net/platform.h"

namespace net::detail {
namespace {

// Adds the certificates of a PEM file to the trust store libcurl has loaded already.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    BIO* bio = BIO_new_file(file->c_str(), "r");
    if (bio == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) {
            ++added;
        }
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on a "no start line" error; it is no failure
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool has_non_ascii(const std::string& s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

CURLcode configure_tls(CURL*) { return CURLE_OK; }

CURLcode trust_extra_ca(CURL* handle, const std::string& pem_file) {
    CURLcode code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    if (code == CURLE_OK) {
        code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&pem_file));
    }
    // The store is changed, so never share it.
    if (code == CURLE_OK) {
        code = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    return code;
}

// libcurl's own conversion depends on the process locale; this one reads UTF-8.
std::string host_for_curl(const std::string& host) {
    if (!has_non_ascii(host)) {
        return host;
    }
    char* out = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL) == IDN2_OK && out != nullptr) {
        std::string ascii(out);
        idn2_free(out);
        return ascii;
    }
    if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_TRANSITIONAL) == IDN2_OK && out != nullptr) {
        std::string ascii(out);
        idn2_free(out);
        return ascii;
    }
    return host;  // libcurl reports what it cannot use
}

// Linux desktops keep their proxy in the environment, which libcurl reads itself.
ProxySettings system_proxy_settings() { return {}; }

std::optional<std::string> detect_script_url() { return std::nullopt; }

std::optional<std::string> proxy_from_script(const std::string&, const ProxySettings&) {
    return std::nullopt;
}

}  // namespace net::detail
