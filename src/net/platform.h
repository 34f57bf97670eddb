#pragma once
// What the HTTP client does differently per platform, in the way of the libraries there: on Linux
// libcurl uses OpenSSL and host names are converted with libidn2 (platform_linux.cpp); on Windows
// libcurl uses Schannel with the Windows certificate store and host names are converted by
// Windows' own IDN support (platform_windows.cpp).
#include <curl/curl.h>

#include <string>

namespace net::detail {

// The platform's own settings of certificate checking, beyond verifying peer and host.
CURLcode configure_tls(CURL* handle);

// Trusts the certificates of one extra PEM file on this handle (the loopback test server's;
// the program itself never names one). `pem_file` must outlive the transfer. Returns the first
// failure.
CURLcode trust_extra_ca(CURL* handle, const std::string& pem_file);

// An internationalised host name (UTF-8) in the form handed to libcurl: its ASCII form
// ("例子.测试" -> "xn--fsqu00a.xn--0zwm56d"); libcurl's own conversion depends on the locale.
std::string host_for_curl(const std::string& host);

}  // namespace net::detail
