#pragma once
// Trusting one extra certificate file on a handle (the loopback test server's), in the way of the
// TLS library this libcurl uses: OpenSSL on Linux (extra_ca_openssl.cpp), Schannel and the
// Windows certificate store on Windows (extra_ca_schannel.cpp).
#include <curl/curl.h>

#include <string>

namespace net::detail {

// `pem_file` must outlive the transfer. Returns the first option that libcurl refused.
CURLcode trust_extra_ca(CURL* handle, const std::string& pem_file);

}  // namespace net::detail
