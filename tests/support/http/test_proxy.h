#pragma once
// A loopback HTTP proxy for tests (part of the `test_http_server` target). It takes every host
// name to 127.0.0.1, so a link such as "http://pics.veltrano.test:PORT/a.jpg" with the port of a
// TestServer reaches that server through the proxy, and a request that does not go through it
// cannot be answered at all (the name exists nowhere). It forwards plain requests in their
// absolute form and tunnels "CONNECT host:port" for https; it talks to nothing beyond loopback.
//
//   testhttp::TestProxy proxy;
//   ... point the client at proxy.address() ("127.0.0.1:PORT") ...
//   EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT pics.veltrano.test:4431"});
#include <memory>
#include <string>
#include <vector>

namespace testhttp {

enum class ProxyLogin { None, Required };

class TestProxy {
  public:
    // With ProxyLogin::Required every request is answered with 407 and a Basic challenge.
    explicit TestProxy(ProxyLogin login = ProxyLogin::None);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int port() const;
    std::string address() const;  // "127.0.0.1:PORT"
    // Each request's method and target, in the order they came: "GET http://h:p/a.jpg",
    // "CONNECT h:p".
    std::vector<std::string> requests() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testhttp
