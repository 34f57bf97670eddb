#include "core/file_io.h"
#include "net/platform.h"

namespace net::detail {

// Schannel also asks the certificate's revocation servers, which OpenSSL on Linux does not. Where
// they cannot be reached (a firewall, a network without them) every HTTPS picture would fail on
// Windows alone; best effort still refuses a certificate known to be revoked.
CURLcode configure_tls(CURL* handle) {
    return curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS,
                            static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

// Schannel checks a handle given a CA blob against that blob instead of the Windows store, which
// is what a test of the loopback server needs; the program itself never names an extra file.
CURLcode trust_extra_ca(CURL* handle, const std::string& pem_file) {
    std::string pem;
    try {
        pem = core::read_file(pem_file);
    } catch (const std::exception&) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    if (pem.empty()) return CURLE_SSL_CACERT_BADFILE;
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

// libcurl on Windows converts a UTF-8 host name itself, through the system's IDN support
// (IdnToAscii), independent of the code page.
std::string host_for_curl(const std::string& host) { return host; }

}  // namespace net::detail
