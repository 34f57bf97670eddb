#pragma once
// A small HTTP(S) client over libcurl: one easy handle per request, nothing kept between requests.
//
//   net::Request req{net::Method::Get, url};
//   req.headers = {{"User-Agent", "..."}};
//   net::Response r = net::send(req);                      // body whole in memory
//   net::send(req, [&](const net::ResponseHead& head) {    // or decide once the head is known
//       return net::BodyPlan::stream([&](std::string_view chunk) { out.write(...); }, 8192);
//   });
//
// Only http and https are spoken, for the first request and for every redirect. The read time-out
// is the longest wait for the next byte (response head included), never a bound on the whole
// transfer; the low-speed abort bounds a server that keeps sending, but too little to matter. A
// response cut short (a head that never reaches its blank line, a body shorter than its
// Content-Length, a connection dropped inside a chunked body) is a failure. Content codings the
// client announced are undone.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Every failure of a request: connection, time-out, certificate, redirects, malformed link,
// cut-short body. what() is the text shown to users inside the caller's own message.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A final status from 400 to 599, raised by raise_for_status().
class HttpStatusError : public HttpError {
  public:
    HttpStatusError(int status, const std::string& text) : HttpError(text), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// Response headers, looked up by name without regard to case. Repeated headers are joined with
// ", " on lookup, as HTTP allows.
class Headers {
  public:
    void add(std::string name, std::string value);
    std::optional<std::string> find(std::string_view name) const;
    // The value, or empty text when the header is absent.
    std::string get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }
    void clear() { items_.clear(); }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

enum class Method { Head, Get };

struct Request {
    Method method = Method::Get;
    std::string url;
    // Replace the client's own headers of the same names; the client itself adds only Host,
    // Accept-Encoding (the codings it can undo) and connection handling.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // libcurl's low-speed abort: fewer than low_speed_bytes per second, averaged over a few
    // seconds, for low_speed_time (whole seconds) ends the transfer. Header bytes count as
    // nothing, so a head sent line by line falls under it too. Zero switches it off.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    long max_redirects = 30;
    // A PEM file whose certificates are trusted beside the system's store (tests only).
    std::string extra_ca_file;
    // libcurl "host:port:address" entries that bypass name lookup (tests only).
    std::vector<std::string> resolve;
};

struct ResponseHead {
    int status = 0;
    std::string reason;  // from the status line, or the standard phrase when it has none
    std::string url;     // the final link after redirects
    Headers headers;     // of the final response only
};

struct Response : ResponseHead {
    std::string body;  // when the body was buffered
};

using ChunkSink = std::function<void(std::string_view chunk)>;

// What to do with the body, decided once the final response's head is known.
struct BodyPlan {
    enum class Kind { Buffer, Stream, Discard };
    Kind kind = Kind::Buffer;
    ChunkSink sink;
    size_t chunk_size = 8192;

    static BodyPlan buffer() { return {}; }
    // Hands the body over as it arrives, in pieces of at most chunk_size bytes.
    static BodyPlan stream(ChunkSink sink, size_t chunk_size = 8192) {
        return {Kind::Stream, std::move(sink), chunk_size};
    }
    // Leaves the body unread and closes the connection.
    static BodyPlan discard() { return {Kind::Discard, {}, 0}; }
};

using HeadHandler = std::function<BodyPlan(const ResponseHead& head)>;

// A request ends with an HttpError soon after the innermost core::CancelScope of the thread that
// sends it says so (it is asked at least every 100 ms), so that a run being stopped does not wait
// for the servers.

// Sends one request and follows redirects. Without a handler the body is buffered. Exceptions
// thrown by the handler or the sink end the transfer and propagate unchanged. Throws HttpError
// for every fault of the request itself; the status is not judged here.
Response send(const Request& request, const HeadHandler& on_head = {});

// Throws HttpStatusError naming status, reason and link for a status from 400 to 599.
void raise_for_status(const ResponseHead& head);

// The link as a browser sends it: blanks, controls and non-ASCII bytes in path, query and
// fragment percent-encoded (UTF-8), existing escapes kept; an internationalised host name in its
// ASCII form.
std::string encode_link(std::string_view url);

// The standard reason phrase of a status ("Not Found"), or empty text.
std::string_view reason_phrase(int status);

}  // namespace net
