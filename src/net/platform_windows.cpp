// curl.h (through platform.h) brings winsock2.h, which must come before windows.h.
#include "net/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "core/file_io.h"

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
    if (pem.empty()) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

// Windows' own IDN conversion (IDNA2003 rules; Linux uses libidn2's IDNA2008 first).
std::string host_for_curl(const std::string& host) {
    if (std::all_of(host.begin(), host.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return host;
    }
    const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(),
                                              static_cast<int>(host.size()), nullptr, 0);
    if (wide_size <= 0) {
        return host;  // libcurl reports what it cannot use
    }
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(), static_cast<int>(host.size()),
                        wide.data(), wide_size);
    const int ascii_size = IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.data(), wide_size, nullptr, 0);
    if (ascii_size <= 0) {
        return host;
    }
    std::wstring ascii(static_cast<size_t>(ascii_size), L'\0');
    IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.data(), wide_size, ascii.data(), ascii_size);
    return std::string(ascii.begin(), ascii.end());  // ASCII only
}

}  // namespace net::detail
