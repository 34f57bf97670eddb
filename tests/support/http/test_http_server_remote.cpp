// The loopback server for test programs on Windows: the scripted server itself runs as a Linux
// process beside them (tests/windows/test_server_daemon.cpp; it needs cpp-httplib and OpenSSL,
// which exist for Linux only), and this side forwards every call to it. The client under test
// talks to the scripted hosts on 127.0.0.1 directly; only the set-up goes through the daemon,
// whose control address is in VELTRANO_TEST_SERVER ("http://127.0.0.1:PORT").
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "remote_protocol.h"
#include "test_http_server.h"
#include "test_proxy.h"

using nlohmann::json;

namespace testhttp {
namespace {

// libcurl may deliver one body in several pieces, so each is appended to the string given as
// CURLOPT_WRITEDATA. Returning any count other than size * count would make the transfer fail.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One control request; the daemon answers JSON or {"error": ...}.
json call(const std::string& what, const json& request) {
    // curl_global_init has to run before the first easy handle is made; call_once keeps that to a
    // single run even when several test threads get here together.
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const char* base = std::getenv("VELTRANO_TEST_SERVER");
    if (base == nullptr || *base == '\0')
        throw std::runtime_error("VELTRANO_TEST_SERVER is not set: start the test server daemon");
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    const std::string url = std::string(base) + "/" + what;
    const std::string body = request.dump();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without this, a proxy named in the environment (http_proxy, for example) would be used for
    // the control requests too.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // This makes the request a POST. curl keeps only the pointer, so body has to live until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The list is in use until the transfer ends. Both it and the handle are released before the
    // checks below, which may throw.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK)
        throw std::runtime_error("test server daemon: " + std::string(curl_easy_strerror(code)));
    // Parsing comes before the status check because an error reply carries its message in JSON as
    // well. An answer that is not JSON throws here, whatever its status.
    json parsed = json::parse(answer);
    if (status != 200)
        throw std::runtime_error("test server daemon: " + parsed.value("error", answer));
    return parsed;
}

// The daemon's files, as Wine's drive Z: names them.
std::string windows_path(const std::string& linux_path) {
    // An empty path stays empty instead of turning into "Z:", so callers can still test for it.
    // Otherwise "/tmp/ca.pem" becomes "Z:\tmp\ca.pem".
    if (linux_path.empty()) return linux_path;
    std::string out = "Z:" + linux_path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

}  // namespace

// Holds what the daemon answered to "create". The id names the server in every later call; the
// other fields are fixed from then on, so their getters need no request.
struct TestServer::Impl {
    int id = 0;
    int port = 0;
    bool tls = false;
    std::string base_url;
    std::string ca_file;
};

// Names are compared without regard to case, and the first match in stored order wins. A missing
// header gives nullopt, which keeps it distinct from one with an empty value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    const auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

// The larger size counts: a 5-byte body with generated_size 1000 gives 1000, and with
// generated_size 0 it gives 5.
size_t Reply::body_size() const { return std::max(body.size(), generated_size); }

// The daemon works out the bytes from the whole reply. They travel as base64 because a JSON string
// must be valid UTF-8, which a body need not be.
std::string Reply::expected_body() const {
    return remote::from_base64(
        call("expected_body", {{"reply", remote::to_json(*this)}}).at("bytes").get<std::string>());
}

TestServer::TestServer(Tls tls) : impl_(std::make_unique<Impl>()) {
    const json answer = call("create", {{"tls", tls == Tls::On}});
    impl_->id = answer.at("id").get<int>();
    impl_->port = answer.at("port").get<int>();
    impl_->tls = tls == Tls::On;
    impl_->base_url = answer.at("base_url").get<std::string>();
    impl_->ca_file = windows_path(answer.at("ca_file").get<std::string>());
}

// A destructor is noexcept by default, so an exception leaving it would end the test program; a
// failed "destroy" is therefore swallowed.
TestServer::~TestServer() {
    try {
        call("destroy", {{"id", impl_->id}});
    } catch (const std::exception&) {
        // The daemon is gone already; nothing is left to stop.
    }
}

void TestServer::add_route(const std::string& path, Route route) {
    call("add_route", {{"id", impl_->id}, {"path", path}, {"route", remote::to_json(route)}});
}

std::string TestServer::url(const std::string& path) const {
    return call("url", {{"id", impl_->id}, {"path", path}}).at("url").get<std::string>();
}

std::string TestServer::base_url() const { return impl_->base_url; }
int TestServer::port() const { return impl_->port; }
bool TestServer::tls() const { return impl_->tls; }
std::string TestServer::ca_file() const { return impl_->ca_file; }

// Asks the daemon each time, since requests reach the scripted server without passing through this
// object and nothing here could keep a tally.
int TestServer::count(const std::string& path, const std::string& method) const {
    return call("count", {{"id", impl_->id}, {"path", path}, {"method", method}})
        .at("count")
        .get<int>();
}

std::optional<RecordedRequest> TestServer::last_request(const std::string& path) const {
    const json answer = call("last_request", {{"id", impl_->id}, {"path", path}});
    // The daemon sends a JSON null when it has no request to report; a reply lacking the key
    // altogether throws from at().
    if (answer.at("request").is_null()) return std::nullopt;
    return remote::request_from_json(answer.at("request"));
}

int TestServer::max_in_flight() const {
    return call("max_in_flight", {{"id", impl_->id}}).at("max_in_flight").get<int>();
}

void TestServer::reset_counts() { call("reset_counts", {{"id", impl_->id}}); }

// An explicit empty object is sent as "{}"; a default-constructed json would be sent as "null".
int unused_port() { return call("unused_port", json::object()).at("port").get<int>(); }

std::string gzip_bytes(const std::string& bytes) {
    return remote::from_base64(
        call("gzip", {{"bytes", remote::to_base64(bytes)}}).at("bytes").get<std::string>());
}

struct TestProxy::Impl {
    int id = 0;
    int port = 0;
};

// Only the yes-or-no login choice is sent. The returned id is needed for "proxy_requests" and
// "destroy_proxy", while the port is kept to answer port() and address() locally.
TestProxy::TestProxy(ProxyLogin login) : impl_(std::make_unique<Impl>()) {
    const json answer = call("create_proxy", {{"login", login == ProxyLogin::Required}});
    impl_->id = answer.at("id").get<int>();
    impl_->port = answer.at("port").get<int>();
}

TestProxy::~TestProxy() {
    try {
        call("destroy_proxy", {{"id", impl_->id}});
    } catch (const std::exception&) {
        // The daemon is gone already; nothing is left to stop.
    }
}

int TestProxy::port() const { return impl_->port; }

std::string TestProxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> TestProxy::requests() const {
    return call("proxy_requests", {{"id", impl_->id}})
        .at("requests")
        .get<std::vector<std::string>>();
}

}  // namespace testhttp
