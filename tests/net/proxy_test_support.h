#pragma once
// What the proxy tests share: a picture server behind names under veltrano.test (which only the
// test proxy takes to loopback), and the proxy variables of the environment set for one test.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "test_http_server.h"

namespace proxytest {

inline void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
#endif
}

// Sets proxy variables for its lifetime; every other proxy variable is unset meanwhile.
class ProxyVariables {
  public:
    explicit ProxyVariables(const std::map<std::string, std::string>& values = {}) {
#ifdef _WIN32
        // Names of the environment are one whatever their case: HTTPS_PROXY is https_proxy.
        const auto names = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
#else
        const auto names = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
#endif
        for (const char* name : names) {
            const char* old = std::getenv(name);
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            const auto it = values.find(name);
            set_variable(name, it != values.end() ? std::optional(it->second) : std::nullopt);
        }
    }
    ~ProxyVariables() {
        for (const auto& [name, value] : saved_) {
            set_variable(name, value);
        }
    }
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A request for a picture of `server` under another host name; `direct` adds the name lookup
// that lets the client reach it without the proxy.
inline net::Request picture_request(const testhttp::TestServer& server, const std::string& host,
                                    bool direct = false) {
    net::Request r;
    r.url = std::string(server.tls() ? "https://" : "http://") + host + ":" +
            std::to_string(server.port()) + "/a.png";
    r.connect_timeout = std::chrono::seconds(3);
    r.read_timeout = std::chrono::seconds(5);
    r.extra_ca_file = server.ca_file();
    if (direct) {
        r.resolve = {host + ":" + std::to_string(server.port()) + ":127.0.0.1"};
    }
    return r;
}

inline void serve_picture(testhttp::TestServer& server) {
    testhttp::Reply reply;
    reply.headers = {{"Content-Type", "image/png"}};
    reply.body = "PNG bytes";
    server.add_route("/a.png", reply);
}

// A picture at the same path over http and over https.
struct PictureSites {
    testhttp::TestServer plain;
    testhttp::TestServer secure{testhttp::Tls::On};
    PictureSites() {
        serve_picture(plain);
        serve_picture(secure);
    }
};

inline std::string target(const testhttp::TestServer& server, const std::string& host) {
    const std::string authority = host + ":" + std::to_string(server.port());
    return server.tls() ? "CONNECT " + authority : "GET http://" + authority + "/a.png";
}

inline std::string error_of(const net::Request& request) {
    try {
        net::send(request);
    } catch (const net::HttpError& e) {
        return e.what();
    }
    return "";
}

}  // namespace proxytest
