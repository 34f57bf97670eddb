/*
 * Carries out one blocking HTTP GET or HEAD through libcurl and returns status, headers and body.
 * send() creates the handles, a Transfer that the callbacks fill and a RequestData that owns the
 * memory libcurl only points to, then goes through configure(), run() and conclude() in that
 * order. While run() drives the transfer, header lines gather in the Transfer, a redirect's answer
 * replaces the previous one, and the first body bytes hand the head to the caller's handler, whose
 * BodyPlan decides whether the body is dropped, buffered or streamed. The public helpers look up
 * headers, turn error statuses into exceptions and percent-encode links.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/c_handle.h"
#include "core/cancel.h"
#include "core/text.h"
#include "net/platform.h"
#include "net/proxy.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of one wait inside a cancel scope: a cancel request is noticed within about this
// time even while the server stays silent.
constexpr int cancel_check_ms = 100;

// Called before the handles exist and after each round of run() that leaves the transfer
// unfinished.
void throw_if_cancelled(const Request& request) {
    if (core::cancel_requested()) {
        throw HttpError("request cancelled (url: " + core::cut_text(request.url) + ")");
    }
}

// The initialiser of a function-local static runs once even when threads race for it; the others
// wait here until it is done.
void ensure_curl_global() {
    // curl_global_init is not thread-safe in every build; do it once, before any handle exists.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

using EasyHandle = core::CHandle<CURL, curl_easy_cleanup>;
using MultiHandle = core::CHandle<CURLM, curl_multi_cleanup>;
using Slist = core::CHandle<curl_slist, curl_slist_free_all>;

// Keeps the easy handle attached to the multi handle for the transfer's lifetime.
class Attachment {
  public:
    // When adding fails, the throw leaves the object unconstructed, so the destructor does not
    // remove a handle that was never added.
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            throw HttpError("could not start the transfer");
        }
    }
    // Runs on every way out of run(), thrown errors included, and so before send() cleans up
    // either handle.
    ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
    // A copy would detach the same handle a second time.
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

  private:
    CURLM* multi_;
    CURL* easy_;
};

// Returns a copy, so the result stays valid after libcurl reuses the buffer that the view points
// into. Blank input gives an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string describe_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) {
        return std::to_string(d.count() / 1000) + " s";
    }
    return std::to_string(d.count()) + " ms";
}

// One request in flight: the callbacks' shared state.
struct Transfer {
    // Request and handler are held by reference and must outlive the Transfer; both are send()'s
    // own arguments.
    Transfer(const Request& r, const HeadHandler& h, CURL* e) : request(r), on_head(h), easy(e) {}

    const Request& request;
    const HeadHandler& on_head;
    CURL* easy;
    Response response;

    // The response currently arriving; redirects and 1xx answers replace it.
    int status = 0;
    std::string reason;
    Headers headers;
    std::string location;        // Location of the latest response, for redirect failures
    bool head_complete = false;  // the latest response's head reached its blank line

    // Set before the handler is called, so the handler runs at most once per request.
    bool head_given = false;
    BodyPlan plan;
    // Tells a body refused on purpose from a real write error; libcurl reports both as
    // CURLE_WRITE_ERROR.
    bool discarded = false;
    // What the handler or the sink threw inside on_write, kept until conclude() can rethrow it
    // outside libcurl's C code.
    std::exception_ptr failure;

    // Until on_prereq sets this, the read time-out is not applied and the connect time-out alone
    // limits the wait.
    bool connected = false;
    Clock::time_point last_byte = Clock::now();

    void hand_over_head() {
        head_given = true;
        response.status = status;
        response.reason = reason.empty() ? std::string(reason_phrase(status)) : reason;
        // A copy, so trailer lines that libcurl reports after the body no longer change the
        // headers already handed over.
        response.headers = headers;
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        // The link after redirects; the requested one stands in if libcurl has none to report.
        response.url = effective ? effective : request.url;
        // The handler sees status, reason, headers and link, but a body that is still empty.
        // Without a handler the whole body is buffered.
        plan = on_head ? on_head(response) : BodyPlan::buffer();
    }

    // libcurl delivers one complete line per call, line break included. "HTTP/1.1 404 Not Found"
    // gives status 404 and reason "Not Found"; an HTTP/2 line carries no phrase, so the reason
    // stays empty and hand_over_head() fills it from reason_phrase().
    void header_line(std::string_view line) {
        last_byte = Clock::now();
        if (line.starts_with("HTTP/")) {
            // A new response begins: only the last one's headers are reported.
            headers.clear();
            location.clear();
            reason.clear();
            status = 0;
            head_complete = false;
            const size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                const size_t sp2 = rest.find(' ');
                try {
                    // Without a second space the rest still ends in the line break, which
                    // std::stoi ignores after the digits.
                    status = std::stoi(std::string(rest.substr(0, sp2)));
                } catch (const std::exception&) {
                    // Text that is no number, or one too large for an int, counts as status 0.
                    status = 0;
                }
                if (sp2 != std::string_view::npos) {
                    reason = trim(rest.substr(sp2 + 1));
                }
            }
            return;
        }
        if (line == "\r\n" || line == "\n") {
            head_complete = true;
            return;
        }
        // Splits at the first colon, so a value such as a link keeps its own colons. Lines with no
        // colon or no name are skipped.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return;
        }
        std::string name = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        // Kept apart from the headers so that failure_text() can name the target of a redirect
        // libcurl refused to follow.
        if (core::ascii_lower(name) == "location") {
            location = value;
        }
        headers.add(std::move(name), std::move(value));
    }

    // Returns false when the body is to be left unread.
    bool body_bytes(std::string_view data) {
        last_byte = Clock::now();
        // Waiting for the first body bytes lets the handler choose what becomes of the body before
        // any of it is stored.
        if (!head_given) {
            hand_over_head();
        }
        switch (plan.kind) {
            case BodyPlan::Kind::Discard:
                // The false makes on_write report 0 bytes taken, libcurl stops with
                // CURLE_WRITE_ERROR, and conclude() turns that back into a normal response.
                discarded = true;
                return false;
            case BodyPlan::Kind::Buffer:
                response.body.append(data);
                break;
            case BodyPlan::Kind::Stream: {
                // At least 1, since a step of 0 would never advance the loop. The chunk size is
                // only an upper bound: 65536 bytes with a chunk size of 30000 reach the sink as
                // 30000, 30000 and 5536, and a short rest is not joined with the next call's data.
                const size_t step = std::max<size_t>(plan.chunk_size, 1);
                for (size_t at = 0; at < data.size(); at += step) {
                    plan.sink(data.substr(at, std::min(step, data.size() - at)));
                }
                break;
            }
        }
        last_byte = Clock::now();  // time spent in the sink is not the server's silence
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->header_line(std::string_view(data, size * count));
    return size * count;
}

// Returning fewer bytes than offered makes libcurl abort the transfer; that is how both a
// discarded body and a thrown exception end it.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return t->body_bytes(std::string_view(data, size * count)) ? size * count : 0;
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
}

// libcurl calls this once the connection stands, TLS handshake included, and before it sends the
// request. Restarting the clock keeps connecting time out of the read time-out.
int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_byte = Clock::now();
    return CURL_PREREQFUNC_OK;
}

bool has_header(const Request& request, std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return core::ascii_lower(h.first) == lower; });
}

Slist build_headers(const Request& request) {
    Slist list;
    auto append = [&](const std::string& line) {
        // On failure the old list is untouched and still owned by `list`, so the throw frees it.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) {
            throw HttpError("out of memory building the request");
        }
        (void)list.release();
        // The new head already includes the old nodes, so ownership has to be released first; a
        // plain reset would free nodes still in use.
        list.reset(next);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
        append(line);
    }
    // libcurl's own "Accept: */*" is no header we asked for.
    if (!has_header(request, "Accept")) {
        // A name with nothing after the colon tells libcurl to leave that header out.
        append("Accept:");
    }
    return list;
}

std::string failure_text(CURLcode code, const char* errbuf, const Transfer& t) {
    std::string text;
    // A Location has been seen, so the first link was accepted and the refused scheme belongs to
    // the redirect's target.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && !t.location.empty()) {
        text = "redirect to a link that is neither http nor https refused: " +
               core::cut_text(t.location);
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        text = "only http and https links are supported";
    } else {
        // libcurl does not fill the error buffer for every failure; the generic text of the code
        // covers the rest.
        text = errbuf[0] != '\0' ? trim(errbuf) : curl_easy_strerror(code);
    }
    return core::cut_text(text) + " (url: " + core::cut_text(t.request.url) + ")";
}

// curl_easy_setopt is variadic and reads a long for numeric options, so this overload fixes the
// argument's type; an int passed straight through could be misread.
void set(CURL* easy, CURLoption option, long value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw HttpError("libcurl refused an option");
    }
}
template <typename T>
void set(CURL* easy, CURLoption option, T* value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw HttpError("libcurl refused an option");
    }
}
// Callbacks go through the variadic call as the function pointers libcurl reads back.
template <typename R, typename... Args>
void set(CURL* easy, CURLoption option, R (*callback)(Args...)) {
    if (curl_easy_setopt(easy, option, callback) != CURLE_OK) {
        throw HttpError("libcurl refused an option");
    }
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Proxies come from the environment as usual, but loopback never goes through one.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            if (std::string_view(value) == "*") {
                // libcurl takes "*" as "every host" only when it is the whole value, so nothing
                // may be appended to it.
                return "*";
            }
            list.insert(0, std::string(value) + ",");
            break;
        }
    }
    return list;
}

// "user@host:port" with the host part in its ASCII form.
std::string ascii_netloc(std::string_view netloc) {
    // The last '@' ends the user part. "user@host:8080" splits into "user@", "host" and ":8080";
    // the separators stay with the outer pieces, so joining them around the converted host
    // restores the form.
    const size_t at = netloc.rfind('@');
    const std::string_view userinfo = at == std::string_view::npos ? "" : netloc.substr(0, at + 1);
    std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    if (hostport.starts_with("[")) {
        return std::string(netloc);  // an IPv6 literal
    }
    // Reached only without a leading bracket, because the colons inside an IPv6 literal would be
    // taken for the port's.
    const size_t colon = hostport.rfind(':');
    const std::string_view host =
        colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? "" : hostport.substr(colon);
    return std::string(userinfo) + detail::host_for_curl(std::string(host)) + std::string(port);
}

// What libcurl reads while the transfer runs: it keeps the pointers it is given, not copies.
struct RequestData {
    explicit RequestData(const Request& request)
        : link(encode_link(request.url)), headers(build_headers(request)) {
        // Entries go to libcurl unchanged, in its own CURLOPT_RESOLVE syntax.
        for (const std::string& entry : request.resolve) {
            curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
            if (next == nullptr) {
                throw HttpError("out of memory building the request");
            }
            (void)resolve.release();
            resolve.reset(next);
        }
    }

    // Starts zeroed, so failure_text() can recognise a buffer libcurl never wrote to.
    char errbuf[CURL_ERROR_SIZE] = {};
    // Must stay declared before `proxy`, whose initialiser reads it: members are initialised in
    // declaration order.
    std::string link;
    Slist headers;
    Slist resolve;
    std::string no_proxy = no_proxy_list();
    std::optional<std::string> proxy = system_proxy_for(link);
};

// The link, the method and where redirects may lead.
void set_target(CURL* h, const Request& request, RequestData& data) {
    set(h, CURLOPT_ERRORBUFFER, data.errbuf);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_URL, data.link.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, request.max_redirects);
    if (request.method == Method::Head) {
        set(h, CURLOPT_NOBODY, 1L);
    } else {
        set(h, CURLOPT_HTTPGET, 1L);
    }
}

// Time-outs that libcurl watches itself (the read time-out is watched by run()), the proxy (the
// environment's through libcurl, else the system's), headers and content codings.
void set_connection(CURL* h, const Request& request, RequestData& data) {
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // libcurl needs both the rate and the duration to judge a transfer too slow; with either one
    // at zero the check stays off.
    if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
        set(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    set(h, CURLOPT_NOPROXY, data.no_proxy.c_str());
    // Without a value the option stays unset, and libcurl looks for a proxy in the environment
    // itself.
    if (data.proxy) {
        set(h, CURLOPT_PROXY, data.proxy->c_str());  // empty: direct
    }
    set(h, CURLOPT_BUFFERSIZE, 64L * 1024);  // fewer, larger reads for big bodies
    set(h, CURLOPT_ACCEPT_ENCODING, "");     // every coding this libcurl can undo
    set(h, CURLOPT_HTTPHEADER, data.headers.get());
    if (data.resolve) {
        set(h, CURLOPT_RESOLVE, data.resolve.get());
    }
}

// Both the certificate chain and the host name are checked; 2 is libcurl's value for requiring the
// name to match. An extra certificate file that cannot be used fails the request before anything
// is sent.
void set_verification(CURL* h, const Request& request) {
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (detail::configure_tls(h) != CURLE_OK) {
        throw HttpError("libcurl refused an option");
    }
    if (!request.extra_ca_file.empty()) {
        const CURLcode code = detail::trust_extra_ca(h, request.extra_ca_file);
        if (code != CURLE_OK) {
            throw HttpError(std::string("cannot trust the extra certificate file: ") +
                            curl_easy_strerror(code));
        }
    }
}

// The callbacks cast their void pointer back to Transfer, so all three data options must be given
// exactly that type.
void set_callbacks(CURL* h, Transfer& t) {
    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, &t);
    set(h, CURLOPT_WRITEFUNCTION, &on_write);
    set(h, CURLOPT_WRITEDATA, &t);
    set(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    set(h, CURLOPT_PREREQDATA, &t);
}

// Every option of the request; `data` and `t` must outlive the transfer.
void configure(CURL* h, const Request& request, RequestData& data, Transfer& t) {
    set_target(h, request, data);
    set_connection(h, request, data);
    set_verification(h, request);
    set_callbacks(h, t);
}

// How long the loop may wait for the server now; throws once the read time-out has passed.
int poll_wait_ms(const Transfer& t) {
    const Request& request = t.request;
    int wait_ms = 1000;
    // The read time-out: silence since the connection stood or the last byte arrived.
    if (t.connected) {
        // Rounded down to whole milliseconds, which the extra millisecond below makes up for.
        const auto silent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_byte);
        if (silent >= request.read_timeout) {
            throw HttpError("read timed out: no data from the server for " +
                            describe_duration(request.read_timeout) +
                            " (url: " + core::cut_text(request.url) + ")");
        }
        // Wakes just after the time-out would expire: with a limit of 30000 ms and 29400 ms of
        // silence the wait is 601 ms, and the next call can then throw.
        wait_ms = static_cast<int>(
            std::min<long long>(wait_ms, (request.read_timeout - silent).count() + 1));
    }
    if (core::in_cancel_scope()) {
        wait_ms = std::min(wait_ms, cancel_check_ms);
    }
    return wait_ms;
}

// Runs the configured transfer to its end; returns libcurl's result for it.
CURLcode run(CURLM* multi, CURL* h, const Transfer& t) {
    // Declared ahead of the loop so that each throw below still detaches the handle.
    Attachment attached(multi, h);
    for (;;) {
        int running = 0;
        // Does not block, and runs the callbacks on this thread, so the Transfer needs no lock.
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            throw HttpError(curl_multi_strerror(mc));
        }
        // Checked before cancellation, so a transfer that has just finished keeps its result.
        if (running == 0) {
            break;
        }
        throw_if_cancelled(t.request);
        // Returns early when a socket becomes ready; the time given is only the longest wait.
        if (curl_multi_poll(multi, nullptr, 0, poll_wait_ms(t), nullptr) != CURLM_OK) {
            throw HttpError("waiting for the server failed (url: " + core::cut_text(t.request.url) +
                            ")");
        }
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    // The transfer's own outcome arrives as a message, not through curl_multi_perform's return
    // value. It has to be read while the handle is attached, since detaching discards it.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
        }
    }
    return result;
}

// A proxy that wants a login: the program has none to give, so the request fails at once with a
// text that says what to do, instead of a bare status.
[[noreturn]] void throw_proxy_login(const Transfer& t) {
    throw HttpError(
        "代理服务器要求登录 (407 Proxy Authentication Required)，本程序不支持需要用户名和密码的"
        "代理：请在 Internet 选项中改用无需登录的代理，或请网络管理员放行本程序 (url: " +
        core::cut_text(t.request.url) + ")");
}

// The response of a finished transfer, or the failure it ended with.
Response conclude(Transfer& t, CURLcode result, const char* errbuf) {
    // Before the handler's own failure: it may have judged the 407 as a status of the server.
    long connect_code = 0;
    // For a tunnelled https link the proxy answers the CONNECT, and its status shows up only here;
    // for plain http the 407 arrives as the ordinary response status.
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code == 407 || t.status == 407) {
        throw_proxy_login(t);
    }
    // Comes before the check of `result`, which would say no more than that writing failed.
    if (t.failure) {
        std::rethrow_exception(t.failure);
    }
    // Stopping early was the plan's wish, so the head is returned with an empty body.
    if (result == CURLE_WRITE_ERROR && t.discarded) {
        return std::move(t.response);
    }
    if (result != CURLE_OK) {
        throw HttpError(failure_text(result, errbuf, t));
    }
    // libcurl takes a connection closed inside the head for the end of an empty response.
    if (!t.head_complete) {
        throw HttpError(
            "the server closed the connection before the response head was complete"
            " (url: " +
            core::cut_text(t.request.url) + ")");
    }
    // Here the handler runs outside any callback, so what it throws goes straight to the caller.
    // With no bytes to deliver, a streaming plan's sink is never called.
    if (!t.head_given) {
        t.hand_over_head();  // no body bytes at all: HEAD, or an empty body
    }
    return std::move(t.response);
}

}  // namespace

// Repeated names stay separate entries in order of arrival; find() joins them.
void Headers::add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
}

// Names compare without regard to case, and repeated ones are joined: two Vary lines "a" and "b"
// give "a, b". A header present with an empty value returns an empty string, an absent one no
// value.
std::optional<std::string> Headers::find(std::string_view name) const {
    const std::string lower = core::ascii_lower(name);
    std::optional<std::string> out;
    for (const auto& [n, v] : items_) {
        if (core::ascii_lower(n) != lower) {
            continue;
        }
        if (out) {
            *out += ", " + v;
        } else {
            out = v;
        }
    }
    return out;
}

// Absent and empty look the same here; use find() where the difference matters.
std::string Headers::get(std::string_view name) const { return find(name).value_or(""); }

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Only 400 to 599 throw; every other status, including 0 and unfollowed redirects, passes. A 404
// reads "404 Client Error: Not Found for url: " followed by the link.
void raise_for_status(const ResponseHead& head) {
    // The reason phrase and the link are the server's to choose: each quoted only so far.
    if (head.status >= 400 && head.status < 500) {
        throw HttpStatusError(head.status, std::to_string(head.status) +
                                               " Client Error: " + core::cut_text(head.reason) +
                                               " for url: " + core::cut_text(head.url));
    }
    if (head.status >= 500 && head.status < 600) {
        throw HttpStatusError(head.status, std::to_string(head.status) +
                                               " Server Error: " + core::cut_text(head.reason) +
                                               " for url: " + core::cut_text(head.url));
    }
}

// Turns a link as typed or found in a page into the ASCII form given to libcurl. The host goes
// through ascii_netloc(), everything after it is percent-encoded, and escapes already valid are
// kept, so they are not encoded twice.
std::string encode_link(std::string_view raw) {
    // Browsers drop tabs and line breaks and trim blanks and controls at both ends.
    size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) {
        --end;
    }

    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve((end - begin) * 3 / 2);
    // Without "://" there is no host to convert, and the whole text goes through the loop below.
    size_t at = begin;
    if (const size_t scheme = raw.find("://", begin);
        scheme != std::string_view::npos && scheme < end) {
        const size_t host_end = raw.find_first_of("/?#", scheme + 3);
        at = std::min(host_end == std::string_view::npos ? end : host_end, end);
        std::string netloc;
        for (size_t i = scheme + 3; i < at; ++i) {
            if (raw[i] != '\t' && raw[i] != '\r' && raw[i] != '\n') {
                netloc += raw[i];
            }
        }
        out.append(raw.substr(begin, scheme + 3 - begin));
        out += ascii_netloc(netloc);
    }
    bool in_path = true;
    for (size_t i = at; i < end; ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        // From here on braces are left alone: "/a{b}?x={y}" becomes "/a%7Bb%7D?x={y}".
        if (c == '?' || c == '#') {
            in_path = false;
        }
        // A percent sign survives only in front of two hex digits: "%41" stays, while "100%"
        // becomes "100%25".
        const bool encode =
            c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
            (in_path && (c == '{' || c == '}')) ||
            (c == '%' && !(i + 2 < end && is_hex(raw[i + 1]) && is_hex(raw[i + 2])));
        if (encode) {
            out += '%';
            // One escape per byte, high half first, so a UTF-8 "é" (bytes C3 A9) becomes "%C3%A9".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Response send(const Request& request, const HeadHandler& on_head) {
    // Must precede curl_easy_init, which would otherwise do the global set-up itself.
    ensure_curl_global();
    throw_if_cancelled(request);
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) {
        throw HttpError("could not set up the HTTP client");
    }
    // Declared after the handles, `t` and `data` live until the transfer is over and detached;
    // libcurl holds pointers into both while run() works.
    Transfer t(request, on_head, easy.get());
    RequestData data(request);
    configure(easy.get(), request, data, t);
    const CURLcode result = run(multi.get(), easy.get(), t);
    return conclude(t, result, data.errbuf);
}

}  // namespace net
