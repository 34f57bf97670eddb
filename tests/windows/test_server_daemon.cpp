// veltrano-test-server-daemon: the loopback test server, run as a Linux process for test programs
// that run on Windows under Wine (their test_http_server is test_http_server_remote.cpp). It
// listens for control requests on 127.0.0.1, prints "PORT <n>" once ready, and serves until its
// standard input closes or it is killed. Each control request is a POST of a JSON object; the
// answer is a JSON object, or {"error": text} with status 500. It also runs the test proxies
// (tests/support/http/test_proxy.h) of those programs.
#include <httplib.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "remote_protocol.h"
#include "test_http_server.h"
#include "test_proxy.h"

using nlohmann::json;
using testhttp::TestServer;
namespace remote = testhttp::remote;

namespace {

// Guards both maps and the id counter, since control requests run on several pool threads at once.
std::mutex g_mutex;
std::map<int, std::unique_ptr<TestServer>> g_servers;
std::map<int, std::unique_ptr<testhttp::TestProxy>> g_proxies;
// Shared by servers and proxies: a "create" followed by a "create_proxy" gives ids 1 and 2, so one
// id never names both.
int g_next_id = 1;

// The lock covers only the lookup. Adding or erasing other entries leaves the reference good, but
// destroying this id ends it, so a client must finish its other requests for a server first.
TestServer& server_of(const json& request) {
    std::lock_guard lock(g_mutex);
    const auto it = g_servers.find(request.at("id").get<int>());
    if (it == g_servers.end()) {
        throw std::runtime_error("no such server");
    }
    return *it->second;
}

// Picks the action by name. A missing field or one of the wrong type throws from at() or get(),
// and main's handler turns that into the error answer.
json handle(const std::string& what, const json& q) {
    if (what == "create") {
        auto server = std::make_unique<TestServer>(q.at("tls").get<bool>() ? testhttp::Tls::On
                                                                           : testhttp::Tls::Off);
        json answer = {{"port", server->port()},
                       {"base_url", server->base_url()},
                       {"ca_file", server->ca_file()}};
        // Taken only once the server is up, so starting one doesn't hold up requests for the
        // others.
        std::lock_guard lock(g_mutex);
        answer["id"] = g_next_id;
        g_servers[g_next_id++] = std::move(server);
        return answer;
    }
    if (what == "destroy") {
        std::unique_ptr<TestServer> gone;
        {
            std::lock_guard lock(g_mutex);
            const auto it = g_servers.find(q.at("id").get<int>());
            // An unknown or already destroyed id is passed over and gets the same empty answer.
            if (it != g_servers.end()) {
                gone = std::move(it->second);
                g_servers.erase(it);
            }
        }
        return json::object();  // `gone` stops its server here, outside the lock
    }
    if (what == "create_proxy") {
        auto proxy = std::make_unique<testhttp::TestProxy>(q.at("login").get<bool>()
                                                               ? testhttp::ProxyLogin::Required
                                                               : testhttp::ProxyLogin::None);
        json answer = {{"port", proxy->port()}};
        std::lock_guard lock(g_mutex);
        answer["id"] = g_next_id;
        g_proxies[g_next_id++] = std::move(proxy);
        return answer;
    }
    if (what == "destroy_proxy") {
        // Declared outside the locked block, so the proxy is destroyed after the mutex is
        // released.
        std::unique_ptr<testhttp::TestProxy> gone;
        {
            std::lock_guard lock(g_mutex);
            const auto it = g_proxies.find(q.at("id").get<int>());
            if (it != g_proxies.end()) {
                gone = std::move(it->second);
                g_proxies.erase(it);
            }
        }
        return json::object();
    }
    if (what == "proxy_requests") {
        // Held through requests() as well, so the proxy can't be destroyed between lookup and
        // call.
        std::lock_guard lock(g_mutex);
        const auto it = g_proxies.find(q.at("id").get<int>());
        if (it == g_proxies.end()) {
            throw std::runtime_error("no such proxy");
        }
        return {{"requests", it->second->requests()}};
    }
    if (what == "add_route") {
        server_of(q).add_route(q.at("path").get<std::string>(),
                               remote::route_from_json(q.at("route")));
        return json::object();
    }
    if (what == "url") {
        return {{"url", server_of(q).url(q.at("path").get<std::string>())}};
    }
    if (what == "count") {
        return {{"count", server_of(q).count(q.at("path").get<std::string>(),
                                             q.at("method").get<std::string>())}};
    }
    if (what == "last_request") {
        const auto request = server_of(q).last_request(q.at("path").get<std::string>());
        // With no request recorded for the path, the answer is {"request": null} and not an error.
        return {{"request", request ? remote::to_json(*request) : json()}};
    }
    if (what == "max_in_flight") {
        return {{"max_in_flight", server_of(q).max_in_flight()}};
    }
    if (what == "reset_counts") {
        server_of(q).reset_counts();
        return json::object();
    }
    if (what == "unused_port") {
        return {{"port", testhttp::unused_port()}};
    }
    if (what == "gzip") {
        // Base64 both ways, because a JSON string must be UTF-8 and these bytes can be anything.
        return {{"bytes", remote::to_base64(testhttp::gzip_bytes(
                              remote::from_base64(q.at("bytes").get<std::string>())))}};
    }
    if (what == "expected_body") {
        return {
            {"bytes", remote::to_base64(remote::reply_from_json(q.at("reply")).expected_body())}};
    }
    throw std::runtime_error("unknown request " + what);
}

}  // namespace

int main() {
    httplib::Server control;
    // Handlers may overlap, up to 16 at a time, so one slow request doesn't stall the rest.
    control.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The single path segment is the action: POST /count calls handle("count", body).
    control.Post(R"(/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
        try {
            const json answer = handle(req.matches[1], json::parse(req.body));
            res.set_content(answer.dump(), "application/json");
        } catch (const std::exception& e) {
            res.status = 500;
            // The exception's text may hold invalid UTF-8, on which a plain dump() would throw
            // again; the replace handler substitutes those bytes.
            res.set_content(
                json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace),
                "application/json");
        }
    });
    const int port = control.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "veltrano-test-server-daemon: cannot bind 127.0.0.1" << std::endl;
        return 1;
    }
    // listen_after_bind blocks until stop(), so it gets its own thread and main stays free to
    // watch standard input.
    std::thread serving([&] { control.listen_after_bind(); });
    // The port is announced only after this wait, so a client that has read the line can connect
    // at once.
    while (!control.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // endl flushes, which matters when standard output is a pipe and the reader is waiting for
    // this line.
    std::cout << "PORT " << port << std::endl;
    // Ends when the script that started it closes our standard input.
    std::string line;
    // Lines that arrive are dropped; only end of input ends the loop.
    while (std::getline(std::cin, line)) {
    }
    // stop() makes the listening thread return, and the join waits for it and its handlers. After
    // that no request can be using an entry or waiting for the mutex while the maps are emptied.
    control.stop();
    serving.join();
    std::lock_guard lock(g_mutex);
    // Stops whatever clients left undestroyed here, before main returns, and not during the
    // destruction of globals.
    g_servers.clear();
    g_proxies.clear();
    return 0;
}
