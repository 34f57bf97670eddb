#pragma once
// What the HTTP client does differently per platform, in the way of the libraries there: on Linux
// libcurl uses OpenSSL, host names are converted with libidn2 and there is no system proxy
// (platform_linux.cpp); on Windows libcurl uses Schannel with the Windows certificate store, host
// names are converted by Windows' own IDN support and the proxy settings are Internet Options',
// read and answered by WinHTTP (platform_windows.cpp).
#include <curl/curl.h>

#include <optional>
#include <string>

#include "net/proxy.h"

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

// The current user's proxy settings: Internet Options on Windows, none elsewhere.
ProxySettings system_proxy_settings();

// The address of the script that automatic detection finds (WPAD, through DHCP and DNS), or
// nullopt when there is none.
std::optional<std::string> detect_script_url();

// What the settings' automatic configuration (a PAC script, or automatic detection) answers for
// one link: "host:port", empty for direct, nullopt when no script could be had or run.
std::optional<std::string> proxy_from_script(const std::string& url, const ProxySettings& settings);

}  // namespace net::detail
