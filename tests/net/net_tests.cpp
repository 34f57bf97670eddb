// The HTTP client against the loopback server: framing, codings, redirects, time-outs, TLS and
// the faults that must fail rather than pass as a short success.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/text.h"
#include "net/http_client.h"
#include "test_http_server.h"

namespace {

using namespace std::chrono_literals;
using testhttp::Framing;
using testhttp::Reply;
using testhttp::TestServer;

net::Request get(const std::string& url) {
    net::Request r;
    r.url = url;
    r.connect_timeout = 2s;
    r.read_timeout = 2s;
    return r;
}

Reply image(std::string body, std::string type = "image/png") {
    Reply r;
    r.headers = {{"Content-Type", std::move(type)}};
    r.body = std::move(body);
    return r;
}

std::string error_of(const net::Request& request) {
    try {
        net::send(request);
    } catch (const net::HttpError& e) {
        return e.what();
    }
    return "";
}

TEST(NetClient, BuffersBodyAndLooksUpHeadersWithoutCase) {
    TestServer server;
    Reply r = image("\x89PNG body");
    r.headers.emplace_back("X-Twice", "a");
    r.headers.emplace_back("x-twice", "b");
    server.add_route("/a.png", r);
    const net::Response resp = net::send(get(server.url("/a.png")));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.reason, "OK");
    EXPECT_EQ(resp.body, "\x89PNG body");
    EXPECT_EQ(resp.headers.get("content-TYPE"), "image/png");
    EXPECT_EQ(resp.headers.get("X-TWICE"), "a, b");
    EXPECT_FALSE(resp.headers.find("Content-Encoding"));
    EXPECT_EQ(resp.headers.get("Absent"), "");
}

TEST(NetClient, SendsGivenHeadersInPlaceOfItsOwnAndNothingElse) {
    TestServer server;
    server.add_route("/h", image("x"));
    net::Request req = get(server.url("/h"));
    req.headers = {{"User-Agent", "UA/1"}, {"Sec-Fetch-Dest", "image"}};
    net::send(req);
    const auto seen = server.last_request("/h");
    ASSERT_TRUE(seen);
    std::set<std::string> names;
    for (const auto& [name, value] : seen->headers) {
        names.insert(core::ascii_lower(name));
    }
    // No "Accept: */*" of libcurl's own: Accept was not asked for.
    EXPECT_EQ(names,
              (std::set<std::string>{"host", "user-agent", "sec-fetch-dest", "accept-encoding"}));
    EXPECT_EQ(seen->header("user-agent"), "UA/1");
    EXPECT_TRUE(core::contains(seen->header("Accept-Encoding").value_or(""), "gzip"));

    req.headers = {{"Accept", "image/*"}};
    net::send(req);
    EXPECT_EQ(server.last_request("/h")->header("accept"), "image/*");
}

TEST(NetClient, HeadIsAnsweredWithoutBodyAndMayDifferFromGet) {
    TestServer server;
    Reply head = image("", "text/html");
    server.add_route("/x", testhttp::Route{image("GETBODY", "image/jpeg"), head});
    net::Request req = get(server.url("/x"));
    req.method = net::Method::Head;
    const net::Response h = net::send(req);
    EXPECT_EQ(h.headers.get("Content-Type"), "text/html");
    EXPECT_TRUE(h.body.empty());
    req.method = net::Method::Get;
    EXPECT_EQ(net::send(req).headers.get("Content-Type"), "image/jpeg");
    EXPECT_EQ(server.count("/x", "HEAD"), 1);
    EXPECT_EQ(server.count("/x", "GET"), 1);
}

TEST(NetClient, FollowsEveryRedirectKindAndReportsOnlyTheLastHeaders) {
    TestServer server;
    server.add_route("/final.png", image("PIC"));
    std::string next = "/final.png";
    for (int status : {308, 307, 303, 302, 301}) {
        const std::string path = "/r" + std::to_string(status);
        Reply r;
        r.status = status;
        r.headers = {{"Location", next}, {"X-Hop", std::to_string(status)}};
        server.add_route(path, r);
        next = path;
    }
    for (net::Method method : {net::Method::Get, net::Method::Head}) {
        net::Request req = get(server.url(next));
        req.method = method;
        const net::Response resp = net::send(req);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.headers.get("Content-Type"), "image/png");
        EXPECT_FALSE(resp.headers.find("X-Hop"));
        EXPECT_FALSE(resp.headers.find("Location"));
        EXPECT_EQ(resp.url, server.url("/final.png"));
    }
    EXPECT_EQ(server.count("/final.png", "GET"), 1);
    EXPECT_EQ(server.count("/final.png", "HEAD"), 1);  // HEAD stays HEAD, even after a 303
}

TEST(NetClient, RedirectFaultsFailWithAClearText) {
    TestServer server;
    server.add_redirect("/loop", 302, "/loop");
    server.add_redirect("/to-file", 301, "file:///etc/passwd");
    server.add_redirect("/to-ftp", 302, "ftp://127.0.0.1/x.jpg");
    server.add_redirect("/to-gopher", 307, "gopher://127.0.0.1/x.jpg");

    EXPECT_TRUE(core::contains(error_of(get(server.url("/loop"))), "redirects"));
    EXPECT_EQ(server.count("/loop"), 31);  // the first request and 30 redirects
    for (const char* path : {"/to-file", "/to-ftp", "/to-gopher"}) {
        const std::string e = error_of(get(server.url(path)));
        EXPECT_TRUE(core::contains(e, "neither http nor https")) << e;
        EXPECT_TRUE(core::contains(e, server.url(path))) << e;
    }
    EXPECT_TRUE(core::contains(error_of(get("file:///etc/passwd")), "only http and https"));
}

TEST(NetClient, EveryFramingAndCodingDeliversTheWholeDecodedBody) {
    TestServer server;
    const std::string body = "\xFF\xD8\xFF" + std::string(200000, 'j');
    struct Case {
        const char* path;
        Framing framing;
        bool gzip;
        bool typed;
    } cases[] = {
        {"/length", Framing::Length, false, true},
        {"/chunked", Framing::Chunked, false, true},
        {"/close", Framing::Close, false, true},
        {"/gzip", Framing::Length, true, true},
        {"/gzip-chunked", Framing::Chunked, true, true},
        {"/untyped", Framing::Length, false, false},
    };
    for (const Case& c : cases) {
        Reply r = image(body, "image/jpeg");
        if (!c.typed) {
            r.headers.clear();
        }
        r.framing = c.framing;
        r.gzip = c.gzip;
        server.add_route(c.path, r);
        const net::Response buffered = net::send(get(server.url(c.path)));
        EXPECT_EQ(buffered.body, body) << c.path;
        EXPECT_EQ(buffered.headers.find("Content-Type").has_value(), c.typed) << c.path;

        std::string streamed;
        size_t largest = 0;
        net::send(get(server.url(c.path)), [&](const net::ResponseHead&) {
            return net::BodyPlan::stream(
                [&](std::string_view chunk) {
                    largest = std::max(largest, chunk.size());
                    streamed.append(chunk);
                },
                8192);
        });
        EXPECT_EQ(streamed, body) << c.path;
        EXPECT_LE(largest, 8192u) << c.path;
    }
}

TEST(NetClient, BodyCutShortIsAFailure) {
    TestServer server;
    Reply length = image(std::string(100000, 'x'));
    length.cut_after = 40000;  // Content-Length says 100000
    server.add_route("/length", length);
    Reply chunked = length;
    chunked.framing = Framing::Chunked;
    server.add_route("/chunked", chunked);
    Reply gz = length;
    gz.gzip = true;
    std::mt19937 noise(7);  // does not compress, so a cut lands inside the data
    for (char& c : gz.body) {
        c = static_cast<char>(noise());
    }
    gz.cut_after = 2000;
    server.add_route("/gzip", gz);

    for (const char* path : {"/length", "/chunked", "/gzip"}) {
        EXPECT_FALSE(error_of(get(server.url(path))).empty()) << path;
        size_t got = 0;
        EXPECT_THROW(net::send(get(server.url(path)),
                               [&](const net::ResponseHead&) {
                                   return net::BodyPlan::stream(
                                       [&](std::string_view c) { got += c.size(); });
                               }),
                     net::HttpError)
            << path;
        EXPECT_LT(got, 100000u) << path;
    }
}

// libcurl reads a connection closed inside the head as an empty response; it is none.
TEST(NetClient, HeadCutBeforeItsBlankLineIsAFailure) {
    TestServer server;
    for (size_t lines : {size_t{0}, size_t{1}, size_t{2}, Reply::npos - 1}) {
        Reply r = image("\xFF\xD8\xFF body", "image/jpeg");
        r.framing = Framing::Close;  // no Content-Length either
        r.head_cut_after_lines = lines;
        const std::string path = "/cut" + std::to_string(lines);
        server.add_route(path, r);
        for (net::Method method : {net::Method::Get, net::Method::Head}) {
            net::Request req = get(server.url(path));
            req.method = method;
            bool head_seen = false;
            std::string e;
            try {
                net::send(req, [&](const net::ResponseHead&) {
                    head_seen = true;
                    return net::BodyPlan::buffer();
                });
            } catch (const net::HttpError& error) {
                e = error.what();
            }
            EXPECT_FALSE(e.empty()) << path;
            EXPECT_FALSE(head_seen) << path;
        }
    }
}

// The low-speed abort ends a server that keeps the read time-out alive with a trickle, in the
// head as in the body.
TEST(NetClient, LowSpeedAbortEndsATrickleOfHeadLinesOrBodyBytes) {
    TestServer server;
    Reply lines = image(std::string(2000, 'h'));
    for (int i = 0; i < 300; ++i) {
        lines.headers.emplace_back("X-Line-" + std::to_string(i), "x");
    }
    lines.head_line_interval = 100ms;  // 30 s of head unless aborted
    server.add_route("/head-lines", lines);
    Reply body = image(std::string(2000, 'b'));
    body.drip_bytes = 10;
    body.drip_interval = 100ms;  // 100 bytes/s: 20 s of body unless aborted
    server.add_route("/body-bytes", body);

    net::Request req = get("");
    req.read_timeout = 2s;
    req.low_speed_bytes = 1000;
    req.low_speed_time = 1s;
    for (const char* path : {"/head-lines", "/body-bytes"}) {
        req.url = server.url(path);
        const std::string e = error_of(req);
        EXPECT_TRUE(core::contains(e, "too slow")) << path << ": " << e;
        EXPECT_TRUE(core::contains(e, req.url)) << e;
    }
}

TEST(NetClient, ReadTimeOutIsSilenceNotTransferLength) {
    TestServer server;
    Reply before = image("abc");
    before.delay_before_head = 3s;
    server.add_route("/before-head", before);
    Reply mid = image(std::string(50000, 'm'));
    mid.stall_after = 10000;
    mid.stall = 3s;
    server.add_route("/mid-body", mid);
    Reply drip = image(std::string(2000, 'd'));
    drip.drip_bytes = 100;
    drip.drip_interval = 40ms;  // 20 pieces: about 0.8 s in all, far beyond the time-out
    server.add_route("/drip", drip);

    net::Request req = get("");
    req.read_timeout = 300ms;
    for (const char* path : {"/before-head", "/mid-body"}) {
        req.url = server.url(path);
        const auto start = std::chrono::steady_clock::now();
        const std::string e = error_of(req);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(core::contains(e, "read timed out")) << path << ": " << e;
        EXPECT_TRUE(core::contains(e, "300 ms")) << e;
        EXPECT_LT(took, 2s) << path;
    }
    req.url = server.url("/drip");
    EXPECT_EQ(net::send(req).body, std::string(2000, 'd'));
}

TEST(NetClient, ConnectionFaultsRaiseWithTheirText) {
    net::Request req =
        get("http://127.0.0.1:" + std::to_string(testhttp::unused_port()) + "/a.jpg");
    EXPECT_TRUE(core::contains(error_of(req), "127.0.0.1")) << error_of(req);
    EXPECT_FALSE(error_of(get("http://[::1/a.jpg")).empty());
    EXPECT_FALSE(error_of(get("http:///a.jpg")).empty());
}

TEST(NetClient, StatusErrorsNameStatusReasonAndLink) {
    TestServer server;
    for (int status : {204, 404, 500}) {
        Reply r;
        r.status = status;
        server.add_route("/s" + std::to_string(status), r);
    }
    const net::Response ok = net::send(get(server.url("/s204")));
    EXPECT_EQ(ok.status, 204);
    EXPECT_NO_THROW(net::raise_for_status(ok));
    for (auto [status, text] :
         {std::pair{404, "404 Client Error: Not Found for url: "},
          std::pair{500, "500 Server Error: Internal Server Error for url: "}}) {
        const std::string link = server.url("/s" + std::to_string(status));
        const net::Response resp = net::send(get(link));
        try {
            net::raise_for_status(resp);
            ADD_FAILURE() << status;
        } catch (const net::HttpStatusError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(std::string(e.what()), text + link);
        }
    }
}

// A server chooses the reason phrase and where it redirects: the text of the failure quotes each
// only so far, with "…" where it is cut.
TEST(NetClient, StatusErrorsQuoteAHostileServersTextsOnlySoFar) {
    TestServer server;
    const std::string long_path = "/" + std::string(std::size_t{60} * 1024, 'p');
    Reply gone;
    gone.status = 404;
    gone.reason = std::string(std::size_t{90} * 1024, 'r');
    server.add_route(long_path, gone);
    server.add_redirect("/away", 302, server.url(long_path));

    const net::Response resp = net::send(get(server.url("/away")));
    ASSERT_EQ(resp.status, 404);
    try {
        net::raise_for_status(resp);
        ADD_FAILURE() << "no error";
    } catch (const net::HttpStatusError& e) {
        const std::string text = e.what();
        const std::string reason = std::string(core::QUOTED_TEXT_BYTES - 3, 'r') + "…";
        EXPECT_TRUE(text.starts_with("404 Client Error: " + reason +
                                     " for url: " + server.url("/").substr(0, 10)))
            << text.substr(0, 64);
        EXPECT_TRUE(text.ends_with("pp…"));
        EXPECT_LE(text.size(), 2 * core::QUOTED_TEXT_BYTES + 64);
    }
    // Failures of the transfer itself quote the link alike.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testhttp::unused_port()) +
                                    "/" + std::string(std::size_t{50} * 1024, 'q');
    const std::string e = error_of(get(unreachable));
    EXPECT_TRUE(core::contains(e, "(url: http://127.0.0.1:")) << e.substr(0, 200);
    EXPECT_TRUE(e.ends_with("q…)")) << e.substr(e.size() - 20);
    EXPECT_LE(e.size(), 2 * core::QUOTED_TEXT_BYTES + 64);
}

TEST(NetClient, HttpsTrustsOnlyTheGivenExtraCertificate) {
    TestServer server(testhttp::Tls::On);
    TestServer other(testhttp::Tls::On);
    server.add_file_route("/a.png", "image/png", "PNGDATA");
    net::Request req = get(server.url("/a.png"));
    req.extra_ca_file = server.ca_file();
    EXPECT_EQ(net::send(req).body, "PNGDATA");

    req.extra_ca_file.clear();  // the system store alone does not know the test certificate
    EXPECT_TRUE(core::contains(error_of(req), "certificate")) << error_of(req);
    req.extra_ca_file = other.ca_file();
    EXPECT_TRUE(core::contains(error_of(req), "certificate")) << error_of(req);
    EXPECT_EQ(server.count("/a.png"), 1);
}

TEST(NetClient, LinksAreSentAsABrowserSendsThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a b.jpg", "http://h/a%20b.jpg"},
        {"http://h/图片.png?q=图 1", "http://h/%E5%9B%BE%E7%89%87.png?q=%E5%9B%BE%201"},
        {"http://h/already%20done.jpg", "http://h/already%20done.jpg"},
        {"http://h/100%.jpg", "http://h/100%25.jpg"},
        {"  http://h/a\t.jpg\n ", "http://h/a.jpg"},
        {"http://h/{x}.jpg?{y}", "http://h/%7Bx%7D.jpg?{y}"},
        {"http://u@例子.测试:81/a.jpg", "http://u@xn--fsqu00a.xn--0zwm56d:81/a.jpg"},
        {"http://h/a.jpg#frag ment", "http://h/a.jpg#frag%20ment"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(net::encode_link(in), out) << in;
    }

    TestServer server;
    server.add_route("/图 片.jpg", image("Z", "image/jpeg"));
    const net::Response resp = net::send(get(server.url("/图 片.jpg?name=a b")));
    EXPECT_EQ(resp.body, "Z");
    EXPECT_EQ(server.last_request("/图 片.jpg")->target, "/%E5%9B%BE%20%E7%89%87.jpg?name=a%20b");

    // A redirect to such a link, as servers write them, arrives the same way.
    server.add_redirect("/moved", 302, "/图 片.jpg?name=b");
    EXPECT_EQ(net::send(get(server.url("/moved"))).body, "Z");
    EXPECT_EQ(core::ascii_lower(server.last_request("/图 片.jpg")->target),
              "/%e5%9b%be%20%e7%89%87.jpg?name=b");  // libcurl writes lower-case escapes
}

TEST(NetClient, InternationalisedHostNameIsLookedUpInItsAsciiForm) {
    TestServer server;
    server.add_route("/a.jpg", image("IDN", "image/jpeg"));
    const std::string port = std::to_string(server.port());
    net::Request req = get("http://例子.测试:" + port + "/a.jpg");
    req.resolve = {"xn--fsqu00a.xn--0zwm56d:" + port + ":127.0.0.1"};
    EXPECT_EQ(net::send(req).body, "IDN");
    EXPECT_EQ(server.last_request("/a.jpg")->header("Host"), "xn--fsqu00a.xn--0zwm56d:" + port);
}

TEST(NetClient, HeadHandlerDecidesBeforeTheBodyIsRead) {
    TestServer server;
    Reply big = image("\x89PNG");
    big.generated_size = 50u << 20;
    server.add_route("/big.png", big);

    // Left unread: the 50 MB body is neither buffered nor waited for.
    const net::Response skipped =
        net::send(get(server.url("/big.png")), [](const net::ResponseHead& head) {
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(50u << 20));
            return net::BodyPlan::discard();
        });
    EXPECT_TRUE(skipped.body.empty());

    // Streamed whole.
    size_t total = 0, mismatches = 0;
    const std::string expected_start = big.expected_body().substr(0, 1 << 20);
    net::send(get(server.url("/big.png")), [&](const net::ResponseHead&) {
        return net::BodyPlan::stream([&](std::string_view c) {
            for (size_t i = 0; i < c.size() && total + i < expected_start.size(); ++i) {
                mismatches += c[i] != expected_start[total + i];
            }
            total += c.size();
        });
    });
    EXPECT_EQ(total, 50u << 20);
    EXPECT_EQ(mismatches, 0u);

    // A failure raised by the handler ends the transfer and comes out unchanged.
    EXPECT_THROW(net::send(get(server.url("/big.png")),
                           [](const net::ResponseHead&) -> net::BodyPlan {
                               throw std::out_of_range("no thanks");
                           }),
                 std::out_of_range);
}

}  // namespace
