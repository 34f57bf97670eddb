// The system proxy on Windows: Internet Options written into the test user's registry (the Wine
// prefix's, under Wine), read and answered by WinHTTP, requests sent through the loopback test
// proxy. The registry is as it was after each test.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.h"
#include "proxy_test_support.h"
#include "test_proxy.h"

namespace {

using testhttp::TestProxy;
using testhttp::TestServer;

// These tests check which route net::send takes for a picture request under given Internet
// Options. The fixture saves five registry values before a test. The test then calls use(), which
// writes the options in both their binary and single-value forms, starts a proxy run and returns
// its log line. Requests follow, and the lists kept by the test proxies show which way they went.
// The registry is state shared with the whole user account, so TearDown puts the saved values back
// and starts a run once more. Settings must be written before the run is started, and the run
// started before anything is sent.
const wchar_t* const SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

struct Value {
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

// A missing key and a missing value both come back as nullopt, which write_value later takes as an
// order to delete. That is how a value absent before a test is absent again after it.
std::optional<Value> read_value(const wchar_t* key, const wchar_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    Value v;
    DWORD size = 0;
    std::optional<Value> out;
    // With no buffer the query reports only the type and the size in bytes, which sizes the buffer
    // for the second query.
    if (RegQueryValueExW(h, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
        v.bytes.resize(size);
        if (RegQueryValueExW(h, name, nullptr, &v.type, v.bytes.data(), &size) == ERROR_SUCCESS) {
            // The second query sets size to the bytes it really wrote, so the buffer is cut to
            // that.
            v.bytes.resize(size);
            out = v;
        }
    }
    RegCloseKey(h);
    return out;
}

// Creates the key when it is missing, then sets the value, or deletes it for nullopt. The return
// type has to be void because ASSERT_EQ leaves the function with a plain return; the caller
// carries on after such a failure.
void write_value(const wchar_t* key, const wchar_t* name, const std::optional<Value>& value) {
    HKEY h = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
        ERROR_SUCCESS);
    if (value) {
        RegSetValueExW(h, name, 0, value->type, value->bytes.data(),
                       static_cast<DWORD>(value->bytes.size()));
    } else {
        // Deleting a value that is not there only returns an error code, and the value is absent
        // either way.
        RegDeleteValueW(h, name);
    }
    RegCloseKey(h);
}

// Widens each character to UTF-16 little-endian by adding a zero byte: "ab" becomes 61 00 62 00 00
// 00.
Value text(const std::string& s) {
    Value v{REG_SZ, {}};
    for (const char c : s) {  // ASCII: every value here is
        v.bytes.push_back(static_cast<BYTE>(c));
        v.bytes.push_back(0);
    }
    // The size of a REG_SZ value counts its terminating null, which is two bytes wide.
    v.bytes.push_back(0);
    v.bytes.push_back(0);
    return v;
}

Value number(DWORD n) {
    Value v{REG_DWORD, std::vector<BYTE>(4)};
    std::memcpy(v.bytes.data(), &n, 4);
    return v;
}

// An empty string means the setting is not there: use() deletes its single value, and an empty
// proxy or script also leaves its flag clear. The tests fill the fields by position, so their
// order matters.
struct Options {
    bool direct = true;
    std::string proxy_server;
    std::string bypass;
    std::string script;
};

// Internet Options' own record: a header (version 0x46, a counter, flags: 1 direct, 2 proxy,
// 4 script, 8 detect), then the proxy, the bypass list and the script's address, each as a
// length and its ASCII bytes; the single values beside it are its older form.
Value connection_settings(const Options& o) {
    Value v{REG_BINARY, {}};
    // Lowest byte first, whatever the shift order: 0x46 is stored as 46 00 00 00.
    auto put32 = [&](uint32_t n) {
        for (int i = 0; i < 4; ++i) {
            v.bytes.push_back(static_cast<BYTE>(n >> (8 * i)));
        }
    };
    // The length goes before the text and no terminator follows, so an empty string is just four
    // zero bytes.
    auto put_text = [&](const std::string& s) {
        put32(static_cast<uint32_t>(s.size()));
        v.bytes.insert(v.bytes.end(), s.begin(), s.end());
    };
    // Bit 1 is set in every record and the others are added to it: a proxy alone gives 3, a script
    // alone 5.
    uint32_t flags = 1;
    if (!o.proxy_server.empty()) flags |= 2;
    if (!o.script.empty()) flags |= 4;
    put32(0x46);
    put32(1);
    put32(flags);
    put_text(o.proxy_server);
    put_text(o.bypass);
    put_text(o.script);
    // With all three texts empty the record has 12 header bytes, 12 bytes of zero lengths and
    // these 32, 56 in all.
    for (int i = 0; i < 8; ++i) put32(0);
    return v;
}

// Keeps the user's settings around a test. GoogleTest builds a new fixture object for each test,
// so saved_ starts empty each time.
class SystemProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [key, name] : values()) saved_.push_back(read_value(key, name));
    }
    // Runs after a failed test body too. The values go back first, so the run started last no
    // longer has the test's settings in the registry.
    void TearDown() override {
        for (size_t i = 0; i < values().size(); ++i) {
            write_value(values()[i].first, values()[i].second, saved_[i]);
        }
        net::start_proxy_run();
    }

    // SetUp and TearDown match entries by index, so the order must stay the same between them; a
    // value that use() learns to write has to be listed here as well.
    static const std::vector<std::pair<const wchar_t*, const wchar_t*>>& values() {
        static const std::vector<std::pair<const wchar_t*, const wchar_t*>> all = {
            {CONNECTIONS, L"DefaultConnectionSettings"},
            {SETTINGS, L"ProxyEnable"},
            {SETTINGS, L"ProxyServer"},
            {SETTINGS, L"ProxyOverride"},
            {SETTINGS, L"AutoConfigURL"}};
        return all;
    }

    // Writes the options and starts a run as the pass does; returns the run log's line.
    std::string use(const Options& o) {
        // The record and the single values are written from the same options, so the two forms
        // agree.
        write_value(CONNECTIONS, L"DefaultConnectionSettings", connection_settings(o));
        write_value(SETTINGS, L"ProxyEnable", number(o.proxy_server.empty() ? 0 : 1));
        // An empty setting is deleted rather than skipped, or the user's own value would stay in
        // force during the test.
        write_value(SETTINGS, L"ProxyServer",
                    o.proxy_server.empty() ? std::nullopt : std::optional(text(o.proxy_server)));
        write_value(SETTINGS, L"ProxyOverride",
                    o.bypass.empty() ? std::nullopt : std::optional(text(o.bypass)));
        write_value(SETTINGS, L"AutoConfigURL",
                    o.script.empty() ? std::nullopt : std::optional(text(o.script)));
        return net::start_proxy_run();
    }

    // As a member it lives from before SetUp until after TearDown, so both use() and the last run
    // fall within its lifetime.
    proxytest::ProxyVariables no_variables_;
    // One entry for each entry of values(), in the same order; nullopt marks a value that was
    // absent.
    std::vector<std::optional<Value>> saved_;
};

// In these tests picture_request gets true as its last argument just where the request is expected
// to go without a proxy.
TEST_F(SystemProxy, DirectSettingsSendEveryRequestDirect) {
    TestServer server;
    proxytest::serve_picture(server);
    EXPECT_EQ(use({}), "不使用代理");
    EXPECT_EQ(net::send(proxytest::picture_request(server, "pics.veltrano.test", true)).body,
              "PNG bytes");
}

// An address without a scheme stands for both HTTP and HTTPS. The proxy's list is compared in
// order, so the two sends must stay in this order.
TEST_F(SystemProxy, ManualProxyCarriesHttpAndHttpsAndTheLineNamesIt) {
    TestProxy proxy;
    const proxytest::PictureSites sites;
    const TestServer& plain = sites.plain;
    const TestServer& secure = sites.secure;
    EXPECT_EQ(use({true, proxy.address(), "", ""}), "使用系统代理: " + proxy.address());
    EXPECT_EQ(net::send(proxytest::picture_request(plain, "pics.veltrano.test")).body, "PNG bytes");
    EXPECT_EQ(net::send(proxytest::picture_request(secure, "pics.veltrano.test")).body,
              "PNG bytes");
    EXPECT_EQ(proxy.requests(),
              (std::vector<std::string>{proxytest::target(plain, "pics.veltrano.test"),
                                        proxytest::target(secure, "pics.veltrano.test")}));
}

// The wildcard covers a.direct.veltrano.test and <local> covers picserver, a name without a dot.
// Both requests go to the plain server, so a bypass that failed would show as an extra entry in
// for_http's list.
TEST_F(SystemProxy, PerSchemeProxiesAndTheBypassListWithLocalNames) {
    TestProxy for_http;
    TestProxy for_https;
    const proxytest::PictureSites sites;
    const TestServer& plain = sites.plain;
    const TestServer& secure = sites.secure;
    use({true, "http=" + for_http.address() + ";https=" + for_https.address(),
         "*.direct.veltrano.test;<local>", ""});
    EXPECT_EQ(net::send(proxytest::picture_request(plain, "pics.veltrano.test")).body, "PNG bytes");
    EXPECT_EQ(net::send(proxytest::picture_request(secure, "pics.veltrano.test")).body,
              "PNG bytes");
    EXPECT_EQ(net::send(proxytest::picture_request(plain, "a.direct.veltrano.test", true)).body,
              "PNG bytes");
    EXPECT_EQ(net::send(proxytest::picture_request(plain, "picserver", true)).body, "PNG bytes");
    EXPECT_EQ(for_http.requests(),
              std::vector<std::string>{proxytest::target(plain, "pics.veltrano.test")});
    EXPECT_EQ(for_https.requests(),
              std::vector<std::string>{proxytest::target(secure, "pics.veltrano.test")});
}

// The script sends host a to the first proxy, b to the second and the rest direct. The log line
// names the script, since the proxy is only known once a host is asked for.
TEST_F(SystemProxy, ScriptFromLoopbackPicksTheProxyPerHost) {
    TestProxy first;
    TestProxy second;
    TestServer pictures;
    TestServer script_server;
    proxytest::serve_picture(pictures);
    testhttp::Reply script;
    script.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
    script.body =
        "function FindProxyForURL(url, host) {\n"
        "  if (host == \"a.veltrano.test\") return \"PROXY " +
        first.address() +
        "\";\n"
        "  if (host == \"b.veltrano.test\") return \"PROXY " +
        second.address() +
        "\";\n"
        "  return \"DIRECT\";\n}\n";
    script_server.add_route("/proxy.pac", script);
    const std::string script_url = script_server.url("/proxy.pac");
    EXPECT_EQ(use({true, "", "", script_url}), "使用系统代理: 自动配置脚本 " + script_url);
    // The second round asks for the same hosts again, so each proxy must end with exactly two
    // equal entries and c must appear in neither.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(net::send(proxytest::picture_request(pictures, "a.veltrano.test")).body,
                  "PNG bytes");
        EXPECT_EQ(net::send(proxytest::picture_request(pictures, "b.veltrano.test")).body,
                  "PNG bytes");
        EXPECT_EQ(net::send(proxytest::picture_request(pictures, "c.veltrano.test", true)).body,
                  "PNG bytes");
    }
    const std::string a = proxytest::target(pictures, "a.veltrano.test");
    const std::string b = proxytest::target(pictures, "b.veltrano.test");
    EXPECT_EQ(first.requests(), (std::vector<std::string>{a, a}));
    EXPECT_EQ(second.requests(), (std::vector<std::string>{b, b}));
}

TEST_F(SystemProxy, VariablesGoBeforeTheSettings) {
    TestProxy settings_proxy;
    TestProxy variable_proxy;
    TestServer server;
    proxytest::serve_picture(server);
    use({true, settings_proxy.address(), "", ""});
    // Set after use() has already started a run, so another start_proxy_run is needed to take the
    // variable in. The object is destroyed at the end of the test body, before TearDown starts its
    // run.
    proxytest::ProxyVariables variables({{"http_proxy", "http://" + variable_proxy.address()}});
    EXPECT_EQ(net::start_proxy_run(), "使用系统代理: " + variable_proxy.address() + " (http)");
    EXPECT_EQ(net::send(proxytest::picture_request(server, "pics.veltrano.test")).body,
              "PNG bytes");
    EXPECT_EQ(variable_proxy.requests().size(), 1U);
    EXPECT_TRUE(settings_proxy.requests().empty());
}

}  // namespace
