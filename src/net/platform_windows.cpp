// curl.h (through platform.h) brings winsock2.h, which must come before windows.h.
#include "net/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <memory>

#include "core/file_io.h"
#include "core/utf16.h"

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

namespace {

// Takes a WinHTTP string (GlobalAlloc'd) into UTF-8 and frees it.
std::string take(LPWSTR text) {
    if (text == nullptr) {
        return {};
    }
    std::string out = core::wide_to_utf8(text);
    GlobalFree(text);
    return out;
}

struct InternetDeleter {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};

}  // namespace

ProxySettings system_proxy_settings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ProxySettings settings;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return settings;  // no settings to be read: direct
    }
    settings.auto_detect = config.fAutoDetect != FALSE;
    settings.auto_config_url = take(config.lpszAutoConfigUrl);
    settings.proxy_server = take(config.lpszProxy);
    settings.proxy_bypass = take(config.lpszProxyBypass);
    return settings;
}

std::optional<std::string> detect_script_url() {
    LPWSTR url = nullptr;
    if (!WinHttpDetectAutoProxyConfigUrl(
            WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &url) ||
        url == nullptr) {
        return std::nullopt;
    }
    std::string found = take(url);
    return found.empty() ? std::nullopt : std::optional<std::string>(found);
}

std::optional<std::string> proxy_from_script(const std::string& url,
                                             const ProxySettings& settings) {
    std::unique_ptr<void, InternetDeleter> session(
        WinHttpOpen(L"Veltrano", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return std::nullopt;
    }
    // Fetching the script is bounded like a picture's probe.
    WinHttpSetTimeouts(session.get(), 5000, 5000, 10000, 10000);
    const std::wstring script_url = core::utf8_to_wide(settings.auto_config_url);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (settings.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script_url.c_str();
    }
    if (options.dwFlags == 0) {
        return std::nullopt;
    }
    options.fAutoLogonIfChallenged = TRUE;
    const std::wstring link = core::utf8_to_wide(url);
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), link.c_str(), &options, &info)) {
        return std::nullopt;
    }
    std::string proxy = take(info.lpszProxy);
    take(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        proxy.clear();
    }
    return proxy;
}

}  // namespace net::detail
