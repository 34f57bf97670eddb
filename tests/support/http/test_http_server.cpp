#include "test_http_server.h"

#include "net/http_client.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace testhttp {
namespace {

namespace fs = std::filesystem;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Compares names without regard to case, as HTTP does; the first of several equal names wins.
std::optional<std::string> header_of(const HeaderList& headers, const std::string& name) {
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) {
            return v;
        }
    }
    return std::nullopt;
}

// Generated body bytes repeat one 64 KiB block, so producing them is a memcpy.
constexpr size_t block_size = 65536;
const std::string& pattern_block() {
    static const std::string block = [] {
        std::string b(block_size, '\0');
        for (size_t i = 0; i < block_size; ++i) {
            // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte
            // 256 is (7936 + 1) & 0xFF = 1. A piece delivered from the wrong offset therefore
            // tends to show.
            b[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
        }
        return b;
    }();
    return block;
}

// Bytes [at, at + n) of the reply's whole body.
void fill(const Reply& r, size_t at, size_t n, std::string& out) {
    // The old content is replaced but its capacity stays, so play() can reuse one buffer for all
    // pieces.
    out.clear();
    const size_t end = at + n;
    // The explicit body comes first and the pattern continues after it. With a 10-byte body, at =
    // 8 and n = 5, two bytes come from the body and three from the pattern, starting at offset 10.
    if (at < r.body.size()) {
        const size_t take = std::min(end, r.body.size()) - at;
        out.append(r.body, at, take);
        at += take;
    }
    const std::string& block = pattern_block();
    while (at < end) {
        // The offset follows from the position in the whole body, so the bytes are the same
        // however the body is split into pieces.
        const size_t off = at % block_size;
        const size_t take = std::min(end - at, block_size - off);
        out.append(block, off, take);
        at += take;
    }
}

// Decodes %XX and copies everything else, including a '%' without two hex digits after it and a
// '+'. "/a%20b" becomes "/a b".
std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A self-signed certificate for 127.0.0.1, localhost and the names under veltrano.test (which
// the test proxy takes to loopback), made for this run.
struct Credentials {
    // Both pointers are owned here and freed by the destructor, which is why copying is deleted.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pem;

    Credentials() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (key == nullptr || cert == nullptr) {
            throw std::runtime_error("could not make a test key");
        }
        // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
        X509_set_version(cert, 2);
        std::random_device rd;
        // Certificates of different runs share their issuer name, so a random serial tells them
        // apart. The mask keeps it within 31 bits and never negative.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(rd() & 0x7FFFFFFF));
        // Valid from an hour ago, so a small clock difference does not make the certificate "not
        // yet valid"; it ends a day from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("veltrano test server"),
                                   -1, -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate requires.
        X509_set_issuer_name(cert, name);
        add_extension(NID_subject_alt_name,
                      "IP:127.0.0.1,DNS:localhost,DNS:veltrano.test,DNS:*.veltrano.test");
        // Marks the certificate as an authority, so a client can load this same certificate as its
        // root.
        add_extension(NID_basic_constraints, "critical,CA:TRUE");
        add_extension(NID_key_usage, "critical,digitalSignature,keyCertSign");
        // Signing comes last, because the signature covers the names, dates and extensions set
        // above.
        if (X509_sign(cert, key, EVP_sha256()) == 0) {
            throw std::runtime_error("could not sign");
        }
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        // `data` points into the BIO's own memory, so the text is copied before BIO_free.
        pem.assign(data, static_cast<size_t>(len));
        BIO_free(bio);
    }
    ~Credentials() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    void add_extension(int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate stands as both issuer and subject, since it signs itself.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) {
            throw std::runtime_error("could not add a certificate extension");
        }
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so the local extension is freed here.
        X509_EXTENSION_free(ext);
    }
};

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    return header_of(headers, name);
}

// The longer of the two wins: a generated_size below the length of the body does not shorten it.
size_t Reply::body_size() const { return std::max(body.size(), generated_size); }

// The full body before gzip, cuts or stalls, for comparison with what a client received.
std::string Reply::expected_body() const {
    std::string out;
    fill(*this, 0, body_size(), out);
    return out;
}

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket. Nothing holds the port after the return.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("could not find a free loopback port");
    }
    return ntohs(addr.sin_port);
}

std::string gzip_bytes(const std::string& bytes) {
    z_stream zs{};
    // 15 is zlib's largest window; adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Room for the worst case, since the single deflate call below must finish the stream in one
    // go; anything but Z_STREAM_END is an error.
    std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // Comes before the check, so that zlib's state is released on failure too.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    out.resize(zs.total_out);
    return out;
}

// Three locks split the state: `mutex` guards the routes and the request records, `workers_mutex`
// the list of raw threads, and `sleep_mutex` belongs to the pauses and the stop flag. No reply is
// sent while `mutex` is held, so a stalled reply does not block other requests.
struct TestServer::Impl {
    Tls tls = Tls::Off;
    std::unique_ptr<Credentials> credentials;
    fs::path temp_dir;
    std::string ca_path;

    std::unique_ptr<httplib::Server> server;
    std::thread server_thread;
    int port = 0;

    // The raw listener: close-delimited bodies and replies without any Content-Type, which the
    // server library will not send.
    int raw_fd = -1;
    // Stays 0 on an HTTPS server, which has no raw listener.
    int raw_port = 0;
    std::thread raw_thread;
    // One thread per raw connection; finished ones stay in the list until stop() joins them.
    std::vector<std::thread> raw_workers;
    std::mutex workers_mutex;

    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::map<std::string, bool> raw_routes;
    // Keyed by path and method.
    std::map<std::pair<std::string, std::string>, int> counts;
    // The latest request per path, whatever its method.
    std::map<std::string, RecordedRequest> last;

    std::mutex sleep_mutex;
    std::condition_variable sleep_cv;
    std::atomic<bool> stopping{false};

    // Requests being answered now, and the most at any one time.
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    // Counts a request for as long as the object lives. Only handle() makes one, so requests on
    // the raw listener are not included.
    struct InFlight {
        Impl& impl;
        explicit InFlight(Impl& i) : impl(i) {
            const int now = ++impl.in_flight;
            int seen = impl.max_in_flight.load();
            // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop
            // ends once the stored maximum is at least `now`: a thread with 3 gives up when
            // another has already stored 4.
            while (now > seen && !impl.max_in_flight.compare_exchange_weak(seen, now)) {
            }
        }
        ~InFlight() { --impl.in_flight; }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    };

    // Sleeps unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        // No wait is asked for, but the caller still learns whether the server is stopping.
        if (d.count() <= 0) {
            return !stopping;
        }
        std::unique_lock lock(sleep_mutex);
        // wait_for returns the predicate, which is true on a stop, hence the negation.
        return !sleep_cv.wait_for(lock, d, [&] { return stopping.load(); });
    }

    // One such reply sends the whole route to the raw listener, because url() can name only one
    // port for GET and HEAD together.
    bool needs_raw(const Route& route) const {
        auto raw_reply = [](const Reply& r) {
            return r.framing == Framing::Close || !r.reason.empty() ||
                   r.head_cut_after_lines != Reply::npos || r.head_line_interval.count() > 0 ||
                   (!header_of(r.headers, "Content-Type") && r.body_size() > 0);
        };
        return raw_reply(route.get) || (route.head && raw_reply(*route.head));
    }

    // Picks the reply for a request and records it.
    std::optional<Reply> take(const std::string& method, const std::string& path,
                              RecordedRequest request) {
        // Counts before the lookup, so requests for unknown paths are recorded as well. The reply
        // is returned as a copy: it is played without the lock, and the route may be replaced
        // meanwhile.
        std::lock_guard lock(mutex);
        ++counts[{path, method}];
        last[path] = std::move(request);
        auto it = routes.find(path);
        if (it == routes.end()) {
            return std::nullopt;
        }
        // Without a HEAD reply of its own, HEAD gets the GET reply, and the callers leave out its
        // body.
        if (method == "HEAD" && it->second.head) {
            return *it->second.head;
        }
        return it->second.get;
    }

    // Plays the body through `write`, honouring cut, stall and drip. False when the body was cut
    // short, the peer went away or the server stopped.
    bool play(const Reply& r, const std::string* encoded,
              const std::function<bool(const char*, size_t)>& write) {
        // For gzip replies the cut, stall and drip positions count compressed bytes.
        const size_t total = encoded ? encoded->size() : r.body_size();
        // With 100 bytes and cut_after 40, 40 bytes go out and the final comparison gives false.
        const size_t limit = std::min(total, r.cut_after);
        const size_t piece = r.drip_bytes > 0 ? r.drip_bytes : 65536;
        // Starts as true when no stall is scripted, which switches off both stall checks.
        bool stalled = r.stall_after == Reply::npos;
        std::string buf;
        for (size_t at = 0; at < limit;) {
            if (!stalled && at >= r.stall_after) {
                stalled = true;
                if (!pause(r.stall)) {
                    return false;
                }
            }
            size_t n = std::min(piece, limit - at);
            // Shortens the piece so that it ends exactly at the stall. With stall_after 10, the
            // first write is 10 bytes, then comes the pause, then the rest.
            if (!stalled) {
                n = std::min(n, r.stall_after - at);
            }
            if (encoded) {
                buf.assign(*encoded, at, n);
            } else {
                fill(r, at, n, buf);
            }
            if (!write(buf.data(), buf.size())) {
                return false;
            }
            at += n;
            // The drip pause falls between pieces only, not after the last.
            if (r.drip_bytes > 0 && at < limit && !pause(r.drip_interval)) {
                return false;
            }
        }
        // Reached when the stall lies at or beyond the last byte sent: with cut_after 40 and
        // stall_after 40 the loop ends first, and the pause comes here, before the connection is
        // cut.
        if (!stalled && !pause(r.stall)) {
            return false;
        }
        return limit == total;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Counts until this function returns, which includes delay_before_head. The library plays
        // the body afterwards, through the provider.
        const InFlight counted(*this);
        RecordedRequest record{req.method, req.target, {}};
        for (const auto& [name, value] : req.headers) {
            // The library adds these four entries itself; the client did not send them.
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT") {
                record.headers.emplace_back(name, value);
            }
        }
        std::optional<Reply> found = take(req.method, req.path, std::move(record));
        if (!found) {
            res.status = 404;
            res.set_content("no such route", "text/plain");
            return;
        }
        // Shared, because the body provider uses the reply after this function has returned.
        auto reply = std::make_shared<Reply>(std::move(*found));
        if (!pause(reply->delay_before_head)) {
            return;
        }
        res.status = reply->status;
        std::string content_type;
        for (const auto& [name, value] : reply->headers) {
            // Kept aside, since the library takes the type together with the body; setting it here
            // too would send it twice.
            if (lower(name) == "content-type") {
                content_type = value;
            } else {
                res.set_header(name.c_str(), value);
            }
        }
        std::shared_ptr<std::string> encoded;
        if (reply->gzip) {
            encoded = std::make_shared<std::string>(gzip_bytes(reply->expected_body()));
            res.set_header("Content-Encoding", "gzip");
        }
        const size_t total = encoded ? encoded->size() : reply->body_size();
        if (req.method == "HEAD") {
            // The library sends the length of this stand-in body and never the body itself.
            if (header_of(reply->headers, "Content-Type")) {
                res.set_content(std::string(total, ' '), content_type);
            } else {
                // Assigned directly, because set_content would add a Content-Type that the script
                // does not ask for.
                res.body.assign(total, ' ');
            }
            return;
        }
        // An empty body of known length needs no provider; only the scripted type is passed on.
        if (total == 0 && reply->framing == Framing::Length) {
            if (header_of(reply->headers, "Content-Type")) {
                res.set_header("Content-Type", content_type);
            }
            return;
        }
        // Captured by value, so each provider shares ownership of the reply and its compressed
        // bytes.
        auto provide = [this, reply, encoded](httplib::DataSink& sink) {
            return play(*reply, encoded.get(),
                        [&](const char* d, size_t n) { return sink.write(d, n); });
        };
        if (reply->framing == Framing::Chunked) {
            res.set_chunked_content_provider(content_type,
                                             [provide](size_t, httplib::DataSink& sink) {
                                                 if (!provide(sink)) {
                                                     // False makes the library drop the connection.
                                                     // done() is not called, so the closing chunk is
                                                     // missing and the client can tell that the body is
                                                     // incomplete.
                                                     return false;
                                                 }
                                                 sink.done();
                                                 return true;
                                             });
        } else {
            // The full length is announced even when cut_after ends the body earlier, so the
            // client sees fewer bytes than promised.
            res.set_content_provider(
                total, content_type,
                [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
        }
    }

    void start_raw() {
        raw_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (raw_fd < 0) {
            throw std::runtime_error("socket() failed");
        }
        const int one = 1;
        setsockopt(raw_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose; getsockname below reads the choice.
        addr.sin_port = 0;
        if (::bind(raw_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(raw_fd, SOMAXCONN) != 0) {
            throw std::runtime_error("could not listen on 127.0.0.1");
        }
        socklen_t len = sizeof addr;
        getsockname(raw_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        raw_port = ntohs(addr.sin_port);
        raw_thread = std::thread([this] { raw_accept_loop(); });
    }

    void raw_accept_loop() {
        while (!stopping) {
            pollfd p{raw_fd, POLLIN, 0};
            // Waits at most 50 ms, so the loop soon notices `stopping` even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(raw_fd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lock(workers_mutex);
            // Each connection has its own thread, so a stalled reply does not delay the others.
            raw_workers.emplace_back([this, fd] {
                raw_serve(fd);
                ::close(fd);
            });
        }
    }

    // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
    // client into an error return instead of a SIGPIPE that would end the test program.
    static bool send_all(int fd, const char* data, size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }

    // Sends the head as the reply says: whole, line by line, or cut. False when it was cut.
    bool send_head(int fd, const Reply& reply, const std::string& head) {
        const bool cut = reply.head_cut_after_lines != Reply::npos;
        if (!cut && reply.head_line_interval.count() == 0) {
            return send_all(fd, head.data(), head.size());
        }
        size_t lines = 0;
        for (size_t at = 0; at < head.size();) {
            // Every line of the head ends in a newline, so the search finds one; the + 1 keeps
            // that newline with its line.
            const size_t end = head.find('\n', at) + 1;
            // With head_cut_after_lines 1, only the status line goes out. The blank line is
            // recognised by its length of two bytes, "\r\n", so a count larger than the head still
            // leaves it unfinished.
            if (cut && (lines == reply.head_cut_after_lines || end - at <= 2)) {
                break;  // the blank line is the last one and is never sent
            }
            if (!send_all(fd, head.data() + at, end - at)) {
                return false;
            }
            at = end;
            ++lines;
            if (!pause(reply.head_line_interval)) {
                return false;
            }
        }
        if (cut) {
            ::shutdown(fd, SHUT_RDWR);
        }
        return !cut;
    }

    void raw_serve(int fd) {
        std::string head;
        char buf[4096];
        // Reads until the blank line that ends a request head, or until 64 KiB have arrived.
        // Request bodies are not read.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{fd, POLLIN, 0};
            if (stopping || ::poll(&p, 1, 50) < 0) {
                return;
            }
            // A time-out leaves revents at 0, and the loop comes round to look at `stopping`
            // again.
            if (!(p.revents & POLLIN)) {
                continue;
            }
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                return;
            }
            head.append(buf, static_cast<size_t>(got));
        }
        const size_t line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        // Splits the request line at its first two spaces: "GET /a?x=1 HTTP/1.1" gives the method
        // "GET" and the target "/a?x=1". A line without both is dropped unanswered.
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            return;
        }
        RecordedRequest record{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), {}};
        size_t at = line_end + 2;
        while (at < head.size()) {
            const size_t end = head.find("\r\n", at);
            // An empty line ends the headers.
            if (end == std::string::npos || end == at) {
                break;
            }
            const std::string h = head.substr(at, end - at);
            const size_t colon = h.find(':');
            if (colon != std::string::npos) {
                size_t v = colon + 1;
                while (v < h.size() && h[v] == ' ') {
                    ++v;
                }
                record.headers.emplace_back(h.substr(0, colon), h.substr(v));
            }
            at = end + 2;
        }
        // Copied now, because take() receives the record by move and the method is needed again
        // after the head is sent.
        const std::string method = record.method;
        // Routes are looked up by the decoded path without its query, while the record keeps the
        // target as it was sent.
        const std::string path = percent_decode(record.target.substr(0, record.target.find('?')));
        std::optional<Reply> found = take(method, path, std::move(record));
        if (!found) {
            const std::string r =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, r.data(), r.size());
            return;
        }
        const Reply& reply = *found;
        if (!pause(reply.delay_before_head)) {
            return;
        }
        std::string encoded;
        if (reply.gzip) {
            encoded = gzip_bytes(reply.expected_body());
        }
        const size_t total = reply.gzip ? encoded.size() : reply.body_size();
        // A scripted reason replaces the usual phrase for the status.
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " +
            (reply.reason.empty() ? std::string(net::reason_phrase(reply.status)) : reply.reason) +
            "\r\n";
        for (const auto& [name, value] : reply.headers) {
            out.append(name).append(": ").append(value).append("\r\n");
        }
        if (reply.gzip) {
            out += "Content-Encoding: gzip\r\n";
        }
        // Framing::Close adds neither of the two framing headers: the end of the connection marks
        // the end of the body.
        if (reply.framing == Framing::Length) {
            out += "Content-Length: " + std::to_string(total) + "\r\n";
        }
        if (reply.framing == Framing::Chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        }
        out += "Connection: close\r\n\r\n";
        // HEAD ends here, after a head that still announces the body's length or framing.
        if (!send_head(fd, reply, out) || method == "HEAD") {
            return;
        }
        const bool chunked = reply.framing == Framing::Chunked;
        const bool whole =
            play(reply, reply.gzip ? &encoded : nullptr, [&](const char* d, size_t n) {
                if (!chunked) {
                    return send_all(fd, d, n);
                }
                char size_line[32];
                // Each piece from play() becomes one chunk with its size in hex: 65536 bytes start
                // with "10000". play() never passes an empty piece, which would read as the
                // closing chunk.
                const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                return send_all(fd, size_line, static_cast<size_t>(len)) && send_all(fd, d, n) &&
                       send_all(fd, "\r\n", 2);
            });
        // The closing chunk is sent only after a whole body, so a cut one stays recognisably
        // unfinished.
        if (whole && chunked) {
            send_all(fd, "0\r\n\r\n", 5);
        }
        if (!whole) {
            ::shutdown(fd, SHUT_RDWR);  // cut: drop the connection mid-body
        }
    }

    void stop() {
        {
            // The flag is set under the lock that pause() holds while testing it; otherwise a
            // thread about to sleep could miss the notification and sleep its full time.
            std::lock_guard lock(sleep_mutex);
            stopping = true;
        }
        sleep_cv.notify_all();
        if (server) {
            server->stop();
        }
        if (server_thread.joinable()) {
            server_thread.join();
        }
        // The accept loop ends before the list is taken, so no worker can be added afterwards.
        if (raw_thread.joinable()) {
            raw_thread.join();
        }
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(workers_mutex);
            // Moved out so that the joins below run without holding the lock.
            workers.swap(raw_workers);
        }
        for (std::thread& t : workers) {
            t.join();
        }
        if (raw_fd >= 0) {
            ::close(raw_fd);
        }
        std::error_code ec;
        if (!temp_dir.empty()) {
            // The error code overload does not throw on a failed removal, which matters because
            // the destructor calls stop().
            fs::remove_all(temp_dir, ec);
        }
    }
};

TestServer::TestServer(Tls tls) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.tls = tls;
    if (tls == Tls::On) {
        s.credentials = std::make_unique<Credentials>();
        std::random_device rd;
        // The process id and a random number keep test programs running at the same time apart.
        s.temp_dir = fs::temp_directory_path() / ("veltrano-test-ca-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(rd()));
        fs::create_directories(s.temp_dir);
        s.ca_path = (s.temp_dir / "server-cert.pem").string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // ca_file() can hand out its path.
        std::ofstream(s.ca_path, std::ios::binary) << s.credentials->pem;
        s.server = std::make_unique<httplib::SSLServer>(s.credentials->cert, s.credentials->key);
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.server->is_valid()) {
        throw std::runtime_error("test server could not be set up");
    }
    // One request per connection: the client under test never reuses one, and stopping is quick.
    s.server->set_keep_alive_max_count(1);
    // Enough threads for every request a pass may have open at once, stalled ones included.
    s.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // One handler takes every path and does its own lookup. The library passes HEAD requests to
    // GET handlers too.
    s.server->Get(
        ".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
    // The library listens with a queue of 5: a burst of connections beyond it waits for SYN
    // retries (a second and more), which a real picture host never makes a client do. The
    // socket is listened on again with the system's deepest queue.
    int listen_fd = -1;
    s.server->set_socket_options([&listen_fd](socket_t sock) {
        // A callback of one's own replaces the library's default options, so they are applied here
        // by hand. The callback writes to a local variable, so it must run before the constructor
        // returns, as it does during the bind below.
        httplib::default_socket_options(sock);
        listen_fd = sock;
    });
    // Binding on this thread makes the port known before the server thread starts.
    s.port = s.server->bind_to_any_port("127.0.0.1");
    if (s.port <= 0 || ::listen(listen_fd, SOMAXCONN) != 0) {
        throw std::runtime_error("test server could not bind 127.0.0.1");
    }
    s.server_thread = std::thread([&s] { s.server->listen_after_bind(); });
    for (int waited = 0; !s.server->is_running(); ++waited) {
        if (waited > 5000) {
            // Joins the server thread before throwing: the destructor does not run after a failed
            // constructor, and destroying a joinable std::thread ends the program.
            s.stop();
            throw std::runtime_error("test server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The raw listener speaks plain HTTP only, so an HTTPS server goes without it.
    if (tls == Tls::Off) {
        s.start_raw();
    }
}

TestServer::~TestServer() { impl_->stop(); }

void TestServer::add_route(const std::string& path, Route route) {
    const bool raw = impl_->needs_raw(route);
    // Refused before anything is stored, so the table is unchanged after the exception.
    if (raw && impl_->tls == Tls::On) {
        throw std::logic_error("HTTPS routes need a Content-Type and a framed body: " + path);
    }
    std::lock_guard lock(impl_->mutex);
    // Adding a path again replaces its route, and can also move it to the other listener, so
    // addresses should be taken afterwards.
    impl_->raw_routes[path] = raw;
    impl_->routes[path] = std::move(route);
}

std::string TestServer::url(const std::string& path) const {
    // "/a%20b.jpg?x=1" is looked up as "/a b.jpg", the form in which a route must be added; the
    // address returned keeps the path as given.
    const std::string route = percent_decode(path.substr(0, path.find('?')));
    bool raw = false;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->raw_routes.find(route);
        // An unknown path goes to the library's port, which answers it with 404.
        raw = it != impl_->raw_routes.end() && it->second;
    }
    const int p = raw ? impl_->raw_port : impl_->port;
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(p) + path;
}

// Always names the library's port, so it does not reach routes served by the raw listener; url()
// does.
std::string TestServer::base_url() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int TestServer::port() const { return impl_->port; }
bool TestServer::tls() const { return impl_->tls == Tls::On; }
// Empty for a server without TLS.
std::string TestServer::ca_file() const { return impl_->ca_path; }

int TestServer::count(const std::string& path, const std::string& method) const {
    std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& [key, value] : impl_->counts) {
        // An empty method adds up the counts of all methods for the path.
        if (key.first == path && (method.empty() || key.second == method)) {
            n += value;
        }
    }
    return n;
}

std::optional<RecordedRequest> TestServer::last_request(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->last.find(path);
    if (it == impl_->last.end()) {
        return std::nullopt;
    }
    return it->second;
}

void TestServer::reset_counts() {
    std::lock_guard lock(impl_->mutex);
    impl_->counts.clear();
    impl_->last.clear();
    // Restarts from the requests still being answered, not from zero, since those remain open.
    // Routes are kept.
    impl_->max_in_flight = impl_->in_flight.load();
}

int TestServer::max_in_flight() const { return impl_->max_in_flight.load(); }

}  // namespace testhttp
