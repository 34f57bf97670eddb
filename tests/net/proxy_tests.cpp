// Choosing the proxy: the settings' own rules (per scheme, bypass list, scripts answered once per
// host), and the environment's variables through the loopback test proxy, for http and https.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "net/proxy.h"
#include "proxy_test_support.h"
#include "test_proxy.h"

namespace {

using proxytest::ProxyVariables;
using testhttp::TestProxy;
using testhttp::TestServer;

TEST(ProxySettings, ProxyServerValuesGiveTheProxyOfEachScheme) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"proxy.corp:8080", "http", "proxy.corp:8080"},
        {"proxy.corp:8080", "https", "proxy.corp:8080"},
        {"http=a:1;https=b:2", "http", "a:1"},
        {"http=a:1;https=b:2", "https", "b:2"},
        {"http=a:1", "https", ""},  // only http goes through it
        {"HTTPS=b:2 http=a:1", "https", "b:2"},
        {"ftp=f:21;c:3", "https", "c:3"},
        {"", "http", ""},
    };
    for (const auto& [server, scheme, want] : cases) {
        EXPECT_EQ(net::proxy_for_scheme(server, scheme), want) << server << " / " << scheme;
    }
}

TEST(ProxySettings, BypassListMatchesWildcardsAndLocalNames) {
    const std::string list = "*.intra.example; 10.*;direct.example:8080;<local>";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"pics.intra.example", true},
        {"PICS.Intra.Example", true},
        {"intra.example", false},
        {"10.1.2.3", true},
        {"110.1.2.3", false},
        {"direct.example", true},
        {"printer", true},
        {"pics.example", false},
        {"::1", false},
    };
    for (const auto& [host, want] : cases) {
        EXPECT_EQ(net::bypassed(host, list), want) << host;
    }
    EXPECT_FALSE(net::bypassed("printer", "*.corp"));
    EXPECT_EQ(net::proxy_host_port("http://user:secret@proxy.corp:8080/"), "proxy.corp:8080");
    EXPECT_EQ(net::proxy_host_port("proxy.corp:3128"), "proxy.corp:3128");
}

// A password may hold "/" unencoded: what the run log shows of a proxy or a script still names
// no part of it.
TEST(ProxySettings, CredentialsWithASlashNeverReachTheRunLog) {
    EXPECT_EQ(net::proxy_host_port("http://user:pa/ss@proxy.corp:8080"), "proxy.corp:8080");
    EXPECT_EQ(net::proxy_host_port("user:pa/ss@proxy.corp:8080/"), "proxy.corp:8080");
    EXPECT_EQ(net::ProxyResolver({false, "", "u:p/w@p.corp:80", ""}, {}).summary(),
              "使用系统代理: p.corp:80");
    EXPECT_EQ(net::ProxyResolver({false, "http://u:p/w@wpad.corp/proxy.pac", "", ""}, {}).summary(),
              "使用系统代理: 自动配置脚本 http://wpad.corp/proxy.pac");
    // An "@" in the query is no credential.
    EXPECT_EQ(
        net::ProxyResolver({false, "http://wpad.corp/proxy.pac?for=a@b", "", ""}, {}).summary(),
        "使用系统代理: 自动配置脚本 http://wpad.corp/proxy.pac?for=a@b");
}

TEST(ProxySettings, ManualSettingsChooseBySchemeAndBypassList) {
    net::ProxyResolver resolver({false, "", "http=h:1;https=s:2", "*.local.example;<local>"}, {});
    EXPECT_EQ(resolver.proxy_for("http://pics.example/a.jpg"), "http://h:1");
    EXPECT_EQ(resolver.proxy_for("https://pics.example/a.jpg"), "http://s:2");
    EXPECT_EQ(resolver.proxy_for("https://a.local.example/a.jpg"), "");
    EXPECT_EQ(resolver.proxy_for("http://nas:8000/a.jpg"), "");
    EXPECT_EQ(resolver.proxy_for("http://127.0.0.1:9/a.jpg"), "");
    // A name that merely starts like a loopback address is somebody's host.
    EXPECT_EQ(resolver.proxy_for("http://127.pics.example/a.jpg"), "http://h:1");
    EXPECT_EQ(resolver.summary(), "使用系统代理: h:1 (http), s:2 (https)");
    EXPECT_EQ(net::ProxyResolver({false, "", "u:pw@p.corp:80", ""}, {}).summary(),
              "使用系统代理: p.corp:80");
    EXPECT_EQ(net::ProxyResolver({}, {}).summary(), "不使用代理");
}

TEST(ProxySettings, ScriptIsAskedOncePerHostAndItsFailureFallsBackToTheManualProxy) {
    std::vector<std::string> asked;
    net::ProxyResolver pac({false, "http://u:pw@wpad.corp/proxy.pac", "", ""},
                           [&](const std::string& url) -> std::optional<std::string> {
                               asked.push_back(url);
                               if (url.find("a.example") != std::string::npos) {
                                   return "p1:8080; p2:8080";
                               }
                               return "";
                           });
    EXPECT_EQ(pac.proxy_for("http://a.example/1.jpg"), "http://p1:8080");
    EXPECT_EQ(pac.proxy_for("http://A.example/2.jpg"), "http://p1:8080");
    EXPECT_EQ(pac.proxy_for("http://b.example/1.jpg"), "");
    EXPECT_EQ(pac.proxy_for("http://b.example/2.jpg"), "");
    EXPECT_EQ(pac.proxy_for("https://a.example/1.jpg"), "http://p1:8080");
    EXPECT_EQ(asked, (std::vector<std::string>{"http://a.example/1.jpg", "http://b.example/1.jpg",
                                               "https://a.example/1.jpg"}));
    EXPECT_EQ(pac.summary(), "使用系统代理: 自动配置脚本 http://wpad.corp/proxy.pac");

    int detections = 0;
    net::ProxyResolver detect({true, "", "m:3128", ""}, [&](const std::string&) {
        ++detections;
        return std::optional<std::string>();
    });
    EXPECT_EQ(detect.proxy_for("http://a.example/1.jpg"), "http://m:3128");
    EXPECT_EQ(detect.proxy_for("http://b.example/1.jpg"), "http://m:3128");
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(detect.summary(), "使用系统代理: 自动检测");
}

// The environment's variables go first on every platform, through the same proxy.
TEST(ProxyEnvironment, VariablesSendHttpAndHttpsThroughTheProxyAndNoProxyGoesDirect) {
    TestProxy proxy;
    const proxytest::PictureSites sites;
    const TestServer& plain = sites.plain;
    const TestServer& secure = sites.secure;
    const std::string proxy_url = "http://user:secret@" + proxy.address();
    ProxyVariables variables({{"http_proxy", proxy_url},
                              {"https_proxy", proxy_url},
                              {"no_proxy", "direct.veltrano.test"}});
    const std::string line = net::start_proxy_run();
    EXPECT_EQ(line, "使用系统代理: " + proxy.address());

    EXPECT_EQ(net::send(proxytest::picture_request(plain, "pics.veltrano.test")).body, "PNG bytes");
    EXPECT_EQ(net::send(proxytest::picture_request(secure, "pics.veltrano.test")).body,
              "PNG bytes");
    EXPECT_EQ(net::send(proxytest::picture_request(plain, "direct.veltrano.test", true)).body,
              "PNG bytes");
    EXPECT_EQ(proxy.requests(),
              (std::vector<std::string>{proxytest::target(plain, "pics.veltrano.test"),
                                        proxytest::target(secure, "pics.veltrano.test")}));
}

TEST(ProxyEnvironment, ProxyAskingForALoginFailsAtOnceWithAClearText) {
    TestProxy proxy(testhttp::ProxyLogin::Required);
    const proxytest::PictureSites sites;
    const TestServer& plain = sites.plain;
    const TestServer& secure = sites.secure;
    // Credentials the proxy does not take are refused the same way, and never shown.
    ProxyVariables variables({{"http_proxy", "http://user:secret@" + proxy.address()},
                              {"https_proxy", "http://" + proxy.address()}});
    for (const TestServer* server : {&plain, &secure}) {
        const net::Request request = proxytest::picture_request(*server, "pics.veltrano.test");
        const std::string error = proxytest::error_of(request);
        EXPECT_NE(error.find("代理服务器要求登录 (407"), std::string::npos) << error;
        EXPECT_NE(error.find("(url: " + request.url + ")"), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
    EXPECT_EQ(proxy.requests().size(), 2U);
    EXPECT_EQ(plain.count("/a.png") + secure.count("/a.png"), 0);

    // A proxy that is not there: the failure names neither user nor password.
    ProxyVariables gone({{"http_proxy", "http://user:secret@127.0.0.1:" +
                                            std::to_string(testhttp::unused_port())}});
    const std::string error =
        proxytest::error_of(proxytest::picture_request(plain, "pics.veltrano.test"));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

TEST(ProxyEnvironment, WithoutVariablesOrSettingsTheLineSaysNoProxy) {
    ProxyVariables none;
#ifndef _WIN32
    EXPECT_EQ(net::start_proxy_run(), "不使用代理");
#endif
    TestServer server;
    proxytest::serve_picture(server);
    EXPECT_EQ(net::send(proxytest::picture_request(server, "pics.veltrano.test", true)).body,
              "PNG bytes");
}

}  // namespace
