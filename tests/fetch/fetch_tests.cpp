// The link test and the download against the loopback server: every exit of download_image,
// the log lines, the kept suffixes and the body checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"
#include "fetch/fetch.h"
#include "temp_dir.h"
#include "test_http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LogLevel;
using testhttp::Reply;
using testhttp::Route;
using testhttp::TestServer;

// Bodies for the replies. Each one starts with the leading bytes by which an untyped reply is
// recognised and goes on with readable filler, so JPEG has 4 + 9 = 13 bytes and PNG 8 + 8 = 16. No
// decoder would open them; the download looks no further than the start.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-data";
const std::string PNG = std::string("\x89PNG\r\n\x1A\n", 8) + "png-data";
const std::string GIF87 = "GIF87a-data";
const std::string GIF89 = "GIF89a-data";
// The length has to be given because the bytes hold zeros: read as a C string, the literal would
// end after 5 characters instead of 16. The form type here is WAVE, and the untyped case that
// expects .webp from this body shows that the RIFF tag alone decides.
const std::string RIFF("RIFF\x10\0\0\0WAVEfmt ", 16);
const std::string BMP = "BM-data";
// Matches none of the signatures, so under a type that does not count as an image it has to be
// turned down.
const std::string HTML = "<!doctype html><html><body>not a picture</body></html>";

// Short time-outs so failures do not wait for the real ones.
fetch::FetchConfig fast_config(const TestServer* tls_server = nullptr) {
    // The fields not set here keep their built-in values, among them the low-speed limit and both
    // size limits; a test that needs other values changes them on the returned copy.
    fetch::FetchConfig c;
    // Connect time-out first, then read time-out. Any reply that is silent for more than 500 ms
    // therefore fails, which is why the stalls in these tests last 2 s or longer.
    c.head = {1s, 500ms};
    c.get = {1s, 500ms};
    if (tls_server != nullptr) {
        // Makes the client accept the certificate of that one test server. Without it every
        // request to a TLS server here ends in a certificate error.
        c.extra_ca_file = tls_server->ca_file();
    }
    return c;
}

// Builds a reply with at most one header of its own. An empty type leaves Content-Type out
// altogether instead of sending it blank, which is how the untyped cases are made.
Reply typed(const std::string& type, std::string body, int status = 200) {
    Reply r;
    r.status = status;
    if (!type.empty()) {
        r.headers = {{"Content-Type", type}};
    }
    r.body = std::move(body);
    return r;
}

// A UTF-8 path, converted as UTF-8 (a std::string would become a path through the ANSI code page
// on Windows); empty when the file is missing.
std::string read_file(const std::string& utf8) {
    // Binary mode keeps the bytes as they are; in text mode Windows would turn the \r\n inside the
    // PNG signature into \n and stop at its \x1A.
    std::ifstream in(core::to_path(utf8), std::ios::binary);
    // A stream that failed to open is at its end at once, so a missing file and an empty one both
    // give "". Where the difference matters, ask fs::exists as well.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using TempDir = test_support::TempDir;

// Compares only the start of the message, because what follows the fixed prefix is the client's or
// the system's error text or a trace. The level must match too, so the same words logged as a
// warning do not count.
bool logged_starting(const core::LogCapture& log, LogLevel level, const std::string& start) {
    for (const auto& r : log.records()) {
        if (r.level == level && core::starts_with(r.message, start)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The shape test

TEST(FetchShape, JudgesLinksByPathQueryAndHost) {
    const std::pair<const char*, bool> cases[] = {
        // every suffix, any case, with query / fragment / ";" parameters behind it
        {"http://x.com/a.jpg", true},
        {"http://x.com/a.jpeg", true},
        {"http://x.com/a.png", true},
        {"http://x.com/a.gif", true},
        {"http://x.com/a.bmp", true},
        {"http://x.com/a.webp", true},
        {"http://x.com/a.svg", true},
        {"http://x.com/a.tiff", true},
        {"http://x.com/a.JPG", true},
        {"http://x.com/a.tif", false},
        {"http://x.com/a.avif", false},
        {"http://x.com/a.jpg?w=1", true},
        {"http://x.com/a.jpg#top", true},
        {"http://x.com/a.jpg;v=2", true},
        {"http://x.com/a.php?f=a.jpg", false},
        {"http://x.com/a#b.jpg", false},
        {"http://x.com/a#x?format=png", false},
        {"http://x.com/a.jpg/", false},
        // query fragments
        {"http://x.com/a?format=jpg", true},
        {"http://x.com/a?format=jpeg", true},
        {"http://x.com/a?x=1&FORMAT=PNG", true},
        {"http://x.com/a?format=gif", false},
        {"http://x.com/a?format=webp", false},
        {"http://x.com/a?myformat=jpgs", true},
        // the image CDN, anywhere in the link
        {"http://x.com/get?src=g.alicdn.com/a", true},
        {"http://IMG.ALICDN.COM/a", true},
        {"http://x.com/alicdn.co/a", false},
        // host fragments, tested as substrings of the network location as written
        {"http://img.x.com/a", true},
        {"http://image.x.com/a", true},
        {"http://pic.x.com/a", true},
        {"http://photo.x.com/a", true},
        {"http://cdn.x.com/a", true},
        {"http://static.x.com/a", true},
        {"http://assets.x.com/a", true},
        {"http://media.x.com/a", true},
        {"http://upload.x.com/a", true},
        {"http://imgcdn.x.com/a", true},
        {"http://imagecdn.x.com/a", true},
        {"http://images.x.com/a", true},
        {"http://photos.x.com/a", true},
        {"http://mycdn.x.com/a", true},
        {"http://IMG.X.COM/a", true},
        {"http://imgx.com/a", false},
        {"http://x.com/img./a", false},
        {"http://img.:80@x.com/a", true},
        {"http://user@x.com:8080/a", false},
        {"http://x.com:8080/a.png", true},
        {"https://x.com/page", false},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(fetch::is_image_url(url), expected) << url;
    }
}

// The shape test does not catch the parser's error. Its callers must: the probe turns the same
// unclosed bracket into false, and the download into its general error message.
TEST(FetchShape, LogsItsLineAndPassesParserFailuresOn) {
    core::LogCapture log;
    fetch::is_image_url("http://x.com/a.jpg");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"通过URL判断是否为图片链接"});
    EXPECT_THROW(fetch::is_image_url("http://[::1/a.jpg"), core::UrlError);
}

// ---------------------------------------------------------------------------------------------
// The probe

TEST(FetchProbe, TrueOnlyWhenTheFinalContentTypeNamesAnImage) {
    TestServer server;
    // The type is searched for "image/" in any case and at any place, so even a charset parameter
    // lets text/plain through. The status plays no part: 404 and 500 with an image type still
    // pass.
    const std::pair<Reply, bool> cases[] = {
        {typed("image/png", ""), true},
        {typed("IMAGE/JPEG", ""), true},
        {typed("text/plain; charset=image/x", ""), true},
        {typed("image/jpeg", "", 404), true},
        {typed("image/webp", "", 500), true},
        {typed("text/html", "", 200), false},
        {typed("application/octet-stream", ""), false},
        {typed("", ""), false},
    };
    // Gives each reply a path of its own, /p0, /p1 and so on, so the request counts below start
    // from zero for every case.
    int i = 0;
    for (const auto& [reply, expected] : cases) {
        const std::string path = "/p" + std::to_string(i++);
        // GET answers differently: only HEAD may decide.
        server.add_route(path, Route{typed(expected ? "text/html" : "image/png", ""), reply});
        EXPECT_EQ(fetch::check_if_image(server.url(path), fast_config()), expected) << path;
        EXPECT_EQ(server.count(path, "HEAD"), 1);
        EXPECT_EQ(server.count(path, "GET"), 0);
    }
    // Leads to /p0, the first case, which answers HEAD with image/png. The probe must follow the
    // redirect and judge the reply at its end.
    server.add_redirect("/moved", 301, "/p0");
    EXPECT_TRUE(fetch::check_if_image(server.url("/moved"), fast_config()));
}

TEST(FetchProbe, SendsExactlyItsThreeHeaders) {
    TestServer server;
    server.add_route("/h", typed("image/png", ""));
    core::LogCapture log;
    ASSERT_TRUE(fetch::check_if_image(server.url("/h"), fast_config()));
    // Compares the whole list, so an additional log line during a successful probe would fail the
    // test as well.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"发送请求检查是否为图片类型"});
    const auto seen = server.last_request("/h");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "HEAD");
    EXPECT_EQ(seen->header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36");
    EXPECT_EQ(seen->header("Accept"),
              "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");
    EXPECT_EQ(seen->header("Sec-Fetch-Dest"), "image");
    // The download sends these two and the probe does not. Together with the total of five below,
    // three of its own plus Host and Accept-Encoding, this catches any header the client library
    // might add unasked.
    EXPECT_FALSE(seen->header("Sec-Fetch-Mode"));
    EXPECT_FALSE(seen->header("Sec-Fetch-Site"));
    // Besides them only what HTTP needs.
    EXPECT_EQ(seen->headers.size(), 5u);
    EXPECT_TRUE(seen->header("Host"));
    EXPECT_TRUE(seen->header("Accept-Encoding"));
}

TEST(FetchProbe, FailuresGiveFalseAndTheirErrorLine) {
    TestServer server;
    TestServer tls(testhttp::Tls::On);
    tls.add_route("/a", typed("image/png", ""));
    Reply stall = typed("image/png", "");
    // Six times the 500 ms read time-out of fast_config, so the client has given up long before
    // the server answers.
    stall.delay_before_head = 3s;
    server.add_route("/stall", stall);
    // Points at itself, so only a limit on the number of redirects can end the request.
    server.add_redirect("/loop", 302, "/loop");
    // The first link is plain http; the scheme must be checked again for the redirect's target, or
    // the client would go on to a local file.
    server.add_redirect("/file", 302, "file:///etc/hosts");

    const std::string links[] = {
        "http://127.0.0.1:" + std::to_string(testhttp::unused_port()) + "/a",
        server.url("/stall"),
        server.url("/loop"),
        server.url("/file"),
        tls.url("/a"),  // certificate not trusted
        "http://[::1/a",
    };
    for (const std::string& link : links) {
        // A new capture for each link, so that an error line left by an earlier link cannot
        // satisfy the check for this one.
        core::LogCapture log;
        EXPECT_FALSE(fetch::check_if_image(link, fast_config())) << link;
        EXPECT_TRUE(logged_starting(log, LogLevel::Error, "HEAD请求失败: ")) << link;
    }
    // Same server and same link as in the list, now with its certificate trusted. The earlier
    // false thus came from the certificate and not from the route.
    EXPECT_TRUE(fetch::check_if_image(tls.url("/a"), fast_config(&tls)));
}

// The real constant: a HEAD answer that takes 6 s is given up after 5 s.
TEST(FetchProbe, RealReadTimeOutIsFiveSeconds) {
    TestServer server;
    Reply slow = typed("image/png", "");
    slow.delay_before_head = 6s;
    server.add_route("/slow", slow);
    core::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // No config is passed, so the built-in one applies; fast_config would hide the value under
    // test.
    EXPECT_FALSE(fetch::check_if_image(server.url("/slow")));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4900ms);
    // The server would answer after 6 s. Ending below 5.9 s shows that the client gave up by
    // itself and did not merely receive the reply; the lower bound leaves 100 ms for timer
    // inaccuracy.
    EXPECT_LT(took, 5900ms);
    EXPECT_TRUE(logged_starting(log, LogLevel::Error, "HEAD请求失败: read timed out"));
    EXPECT_EQ(fetch::default_config().head.connect, 3s);
    EXPECT_EQ(fetch::default_config().get.connect, 5s);
}

// ---------------------------------------------------------------------------------------------
// The download

class FetchDownload : public ::testing::Test {
  protected:
    // googletest builds a new fixture for every TEST_F, so each test starts with a server without
    // routes or counts, a folder of its own and an empty log. Within one test all three carry over
    // from call to call, hence the log.clear() and reset_counts() in some of them.
    TestServer server;
    TempDir dir{"veltrano-fetch"};
    core::LogCapture log;
};

TEST_F(FetchDownload, SuccessLogsEveryStepAndSendsItsFiveHeaders) {
    server.add_file_route("/p/a.jpg", "image/jpeg", JPEG);
    // Neither 原图 nor sub exists yet, so the download has to create both, and the Chinese name
    // shows that the path is handled as UTF-8 all the way to the file system.
    const std::string target = dir.file("原图/sub/2_3_Sheet1.jpg");
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/p/a.jpg"), target, fast_config());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.path, target);
    EXPECT_EQ(read_file(target), JPEG);
    const std::string folder = dir.file("原图/sub");
    // The complete list in its order. The folder is made before the request goes out, and the type
    // is logged before the body is written.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "通过URL判断是否为图片链接",
                                  "确认为图片URL，继续下载",
                                  "创建目录: " + folder,
                                  "开始下载图片: " + server.url("/p/a.jpg"),
                                  "保存路径: " + target,
                                  "下载成功，Content-Type: image/jpeg",
                                  "内容已写入文件: " + target,
                              }));
    EXPECT_EQ(server.count("/p/a.jpg", "HEAD"), 0);  // the shape test said yes
    const auto seen = server.last_request("/p/a.jpg");
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->header("Sec-Fetch-Dest"), "image");
    EXPECT_EQ(seen->header("Sec-Fetch-Mode"), "no-cors");
    // This header and Sec-Fetch-Mode are what the download sends beyond the three of the probe.
    EXPECT_EQ(seen->header("Sec-Fetch-Site"), "cross-site");
    EXPECT_EQ(seen->header("Accept"),
              "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");
    EXPECT_TRUE(
        core::starts_with(seen->header("User-Agent").value_or(""), "Mozilla/5.0 (Windows NT 10.0"));
    EXPECT_EQ(seen->headers.size(), 7u);  // the five, Host and Accept-Encoding
}

TEST_F(FetchDownload, ExtensionComesFromContentTypeOrSignatureUnlessAKeptSuffixStands) {
    // Type and body are what the server sends, name is the requested file and final_name the
    // expected one. An extension is appended, never swapped: a.php with image/jpg becomes
    // a.php.jpg. The suffixes .tif and .svg are not among the kept ones, so a.tif turns into
    // a.tif.tiff and a.svg into a.svg.jpg, since .jpg is also what an image type without an
    // extension of its own gets, as the avif row shows.
    struct Case {
        const char* type;
        std::string body;
        const char* name;
        const char* final_name;
    } cases[] = {
        {"image/jpeg", JPEG, "a.jpg", "a.jpg"},
        {"image/png", PNG, "a", "a.png"},
        {"image/jpg", JPEG, "a.php", "a.php.jpg"},
        {"image/gif", GIF89, "a.GIF", "a.GIF"},
        {"image/webp", RIFF, "a.asp", "a.asp.webp"},
        {"image/tiff", std::string("II*\0", 4), "a.tif", "a.tif.tiff"},
        {"image/x-ms-bmp", BMP, "a.x", "a.x.bmp"},
        {"image/avif", "avif-data", "a", "a.jpg"},
        {"image/svg+xml", "<svg/>", "a.svg", "a.svg.jpg"},
        {"image/png", JPEG, "a.PNG", "a.PNG"},  // a kept suffix stays, whatever the body
        {"image/png; charset=binary", PNG, "a.Jpeg", "a.Jpeg"},
        // no image type as received: the signature decides
        {"IMAGE/PNG", PNG, "b", "b.png"},
        {"text/html", PNG, "c", "c.png"},
        {"", RIFF, "d", "d.webp"},
        {"application/octet-stream", GIF87, "e", "e.gif"},
        {"application/octet-stream", GIF89, "f", "f.gif"},
        {"text/plain", BMP, "g", "g.bmp"},
        {"", JPEG, "h", "h.jpg"},
        {"", JPEG, "i.PNG", "i.PNG"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every link ends in .png so that the shape test passes without a probe. The results show
        // that this suffix has no say in the file's extension. The counter goes up here, so case 0
        // is served as /img0.png and saved in folder 1.
        const std::string path = "/img" + std::to_string(n++) + ".png";
        server.add_route(path, typed(c.type, c.body));
        // One folder for each case, because many of them ask for the same name and would otherwise
        // overwrite each other.
        const std::string target = dir.file(std::to_string(n) + "/" + c.name);
        const fetch::DownloadResult r =
            fetch::download_image(server.url(path), target, fast_config());
        const std::string expected = dir.file(std::to_string(n) + "/" + c.final_name);
        EXPECT_TRUE(r.ok) << c.type << " " << c.name << ": " << r.message;
        EXPECT_EQ(r.path, expected) << c.type << " " << c.name;
        EXPECT_EQ(read_file(expected), c.body) << c.type << " " << c.name;
        // Only a changed path has its own log line. The log is not cleared between cases, but the
        // folder number in the path keeps one case's line from matching another's.
        if (expected != target) {
            EXPECT_TRUE(log.contains(LogLevel::Info, "添加扩展名后的路径: " + expected));
            EXPECT_TRUE(log.contains(LogLevel::Info, "内容已写入文件: " + expected));
        }
    }
}

TEST_F(FetchDownload, LinkThatFailsBothTestsIsSkippedWithoutGet) {
    // In a Route the GET reply comes first and the HEAD reply second. GET would deliver a real
    // picture here, so a download that ignored the probe's answer would succeed and be noticed.
    server.add_route("/page", Route{typed("image/png", PNG), typed("text/html", "")});
    // The picture suffix of the target does not help; only the link is judged.
    const std::string target = dir.file("a.jpg");
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/page"), target, fast_config());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "URL不是图片，跳过下载");
    EXPECT_EQ(r.path, target);
    EXPECT_TRUE(log.contains(LogLevel::Info, "URL不是图片，跳过下载: " + server.url("/page")));
    EXPECT_EQ(server.count("/page", "GET"), 0);
    EXPECT_FALSE(fs::exists(core::to_path(target)));
}

TEST_F(FetchDownload, LinkPassingOnlyByProbeIsProbedAgainBeforeTheGet) {
    server.add_route("/show", Route{typed("image/png", PNG), typed("image/png", "")});
    // Neither the path nor the query names a picture format, so the shape test fails and the probe
    // decides. Requests are counted by path, without the query.
    const std::string link = server.url("/show?id=1");
    ASSERT_TRUE(fetch::check_if_image(link, fast_config()));  // the pass's own probe
    const fetch::DownloadResult r = fetch::download_image(link, dir.file("x"), fast_config());
    EXPECT_TRUE(r.ok) << r.message;
    // One HEAD from the direct call above and one from inside download_image: the first answer is
    // not remembered.
    EXPECT_EQ(server.count("/show", "HEAD"), 2);
    EXPECT_EQ(server.count("/show", "GET"), 1);

    // The second probe fails: skipped, and no GET.
    Reply stall = typed("image/png", "");
    // Past the 500 ms read time-out. A probe that fails counts as "not an image", so the result
    // carries the skip message and not the error of the request.
    stall.delay_before_head = 2s;
    server.add_route("/show", Route{typed("image/png", PNG), stall});
    // Clears the two HEADs and the GET from the first half; otherwise the zero expected below
    // could not hold.
    server.reset_counts();
    const fetch::DownloadResult skipped = fetch::download_image(link, dir.file("y"), fast_config());
    EXPECT_FALSE(skipped.ok);
    EXPECT_EQ(skipped.message, "URL不是图片，跳过下载");
    EXPECT_EQ(server.count("/show", "GET"), 0);
}

TEST_F(FetchDownload, StatusOtherThan200FailsByStatusOrByTheClientsError) {
    // These statuses are no errors to the client, so the download itself turns them down. Even
    // 203, a success by HTTP's rules, is refused: only 200 is accepted.
    for (int status : {204, 203, 304}) {
        server.add_route("/s" + std::to_string(status) + ".png", typed("image/png", "", status));
        const std::string target = dir.file("s" + std::to_string(status));
        const fetch::DownloadResult r = fetch::download_image(
            server.url("/s" + std::to_string(status) + ".png"), target, fast_config());
        const std::string message = "下载图片失败，HTTP状态码: " + std::to_string(status);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, message);
        // The reply names image/png, yet the path comes back without .png: the status is checked
        // before an extension is chosen.
        EXPECT_EQ(r.path, target);
        EXPECT_TRUE(log.contains(LogLevel::Error, message));
        EXPECT_FALSE(fs::exists(core::to_path(target)));
    }
    // From 400 on the client raises its own error. It reaches the general handler, which puts its
    // prefix in front, so the message differs from the plain status text above.
    for (auto [status, phrase] :
         {std::pair{404, "404 Client Error: Not Found for url: "},
          std::pair{500, "500 Server Error: Internal Server Error for url: "}}) {
        const std::string path = "/e" + std::to_string(status) + ".png";
        server.add_route(path, typed("image/png", PNG, status));
        const fetch::DownloadResult r =
            fetch::download_image(server.url(path), dir.file("e"), fast_config());
        const std::string message = "下载图片时出错: " + std::string(phrase) + server.url(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.path, dir.file("e"));
        // The error line carries the failure's trace after it.
        EXPECT_TRUE(logged_starting(log, LogLevel::Error, message + "\nTraceback"));
    }
}

TEST_F(FetchDownload, BodyThatIsNoPictureLeavesOnlyTheDebugFile) {
    // Longer than the 1000 bytes kept for debugging, so the first case shows the cut. The second
    // body is shorter and must be kept whole.
    const std::string long_html = HTML + std::string(2000, 'x');
    server.add_route("/a.jpg", typed("text/html", long_html));
    server.add_route("/upper.jpg", typed("IMAGE/JPEG", HTML));
    server.add_route("/empty.jpg", typed("", ""));
    // The three ways to end up without a picture: a type that is not an image, an image type in
    // capitals, which does not count as one and leaves the decision to the signature, and an empty
    // body without a type, which has no signature at all.
    const std::pair<const char*, std::string> cases[] = {
        {"/a.jpg", long_html.substr(0, 1000)}, {"/upper.jpg", HTML}, {"/empty.jpg", ""}};
    for (const auto& [path, debug] : cases) {
        // All cases log the same warning, so without this an earlier one would satisfy the check.
        log.clear();
        const std::string target = dir.file(std::string(path).substr(1));
        const fetch::DownloadResult r =
            fetch::download_image(server.url(path), target, fast_config());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "下载的内容不是图片");
        EXPECT_EQ(r.path, target);
        EXPECT_FALSE(fs::exists(core::to_path(target)));
        EXPECT_EQ(read_file(target + ".debug.txt"), debug) << path;
        EXPECT_TRUE(log.contains(LogLevel::Warning, "下载的内容不是图片"));
        EXPECT_TRUE(
            log.contains(LogLevel::Debug, "已保存响应内容到: " + target + ".debug.txt 用于调试"));
    }

    // The debug file cannot be written: logged, same outcome.
    fs::create_directories(core::to_path(dir.file("blocked.jpg.debug.txt")));
    // A directory now occupies the debug file's name, so opening it for writing fails. That second
    // failure must not replace the message about the body.
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/a.jpg"), dir.file("blocked.jpg"), fast_config());
    EXPECT_EQ(r.message, "下载的内容不是图片");
    EXPECT_TRUE(logged_starting(log, LogLevel::Error, "保存调试信息失败: "));
}

// An untyped body larger than the memory limit goes through a temporary file, which never stays.
TEST_F(FetchDownload, LargeUntypedBodyIsHeldOnDiskNotInMemory) {
    fetch::FetchConfig config = fast_config();
    // Small against the 300000 bytes of each body, so all three spill to disk well before they
    // end.
    config.body_memory_limit = 10000;
    Reply png = typed("application/octet-stream", PNG);
    png.generated_size = 300000;
    server.add_route("/png.bin", png);
    Reply html = typed("text/html", HTML);
    html.generated_size = 300000;
    server.add_route("/html.bin", html);
    Reply cut = png;
    // Ten times the memory limit, so the connection breaks while the temporary file is already in
    // use and has to be removed on the error path.
    cut.cut_after = 100000;
    server.add_route("/cut.bin", cut);

    fetch::DownloadResult r =
        fetch::download_image(server.url("/png.bin?format=png"), dir.file("a"), config);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.path, dir.file("a.png"));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300000-byte strings on a
    // mismatch.
    EXPECT_TRUE(read_file(r.path) == png.expected_body());

    r = fetch::download_image(server.url("/html.bin?format=png"), dir.file("b"), config);
    EXPECT_EQ(r.message, "下载的内容不是图片");
    // Even from a body held on disk only the first 1000 bytes go into the debug file.
    EXPECT_EQ(read_file(dir.file("b.debug.txt")), html.expected_body().substr(0, 1000));

    r = fetch::download_image(server.url("/cut.bin?format=png"), dir.file("c"), config);
    EXPECT_TRUE(core::starts_with(r.message, "下载图片时出错: ")) << r.message;
    EXPECT_EQ(r.path, dir.file("c"));  // the failure came before an extension was chosen

    // Looks through the folder after all three outcomes, picture, no picture and broken transfer,
    // so a temporary file left by any of them is found.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
    EXPECT_FALSE(fs::exists(core::to_path(dir.file("c"))));
}

TEST_F(FetchDownload, EmptyBodyUnderAnImageTypeIsAnEmptyPicture) {
    // With an image type as received, the body is not checked for a signature, so zero bytes are
    // saved as they are. The same empty body without a type is turned down as no picture.
    server.add_file_route("/e.png", "image/png", "");
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/e.png"), dir.file("e"), fast_config());
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.path, dir.file("e.png"));
    EXPECT_TRUE(fs::exists(core::to_path(r.path)));
    EXPECT_EQ(fs::file_size(core::to_path(r.path)), 0u);
}

TEST_F(FetchDownload, CodedChunkedAndRedirectedBodiesArriveDecodedAndWhole) {
    const std::string big_png = PNG + std::string(300000, 'p');
    Reply gz = typed("image/png", big_png);
    // The file must hold the decoded bytes, so the comparison below fails if the gzip stream
    // itself is saved.
    gz.gzip = true;
    server.add_route("/gz.png", gz);
    Reply chunked = typed("image/png", big_png);
    chunked.framing = testhttp::Framing::Chunked;
    server.add_route("/chunked.png", chunked);
    Reply close = typed("", big_png);  // close-delimited, sniffed in memory
    close.framing = testhttp::Framing::Close;
    server.add_route("/close.png", close);
    // The chain has two hops, first a relative target, then an absolute one, and it ends at the
    // gzip reply, so redirects and decoding are tested together.
    server.add_redirect("/r1.png", 302, "/r2");
    server.add_redirect("/r2", 308, server.url("/gz.png"));
    int n = 0;
    for (const char* path : {"/gz.png", "/chunked.png", "/close.png", "/r1.png"}) {
        const fetch::DownloadResult r = fetch::download_image(
            server.url(path), dir.file("f" + std::to_string(n++)), fast_config());
        EXPECT_TRUE(r.ok) << path << ": " << r.message;
        // Reads r.path and not the requested name, because .png has been added to it: from the
        // type for most of the links, from the signature for /close.png.
        EXPECT_EQ(read_file(r.path), big_png) << path;
    }
}

TEST_F(FetchDownload, FaultsEndInTheGeneralHandlerWithTheirText) {
    TestServer tls(testhttp::Tls::On);
    tls.add_file_route("/t.png", "image/png", PNG);
    server.add_redirect("/loop.png", 301, "/loop.png");
    server.add_redirect("/file.png", 302, "file:///etc/passwd");
    Reply stall = typed("image/png", "");
    stall.delay_before_head = 3s;
    server.add_route("/stall.png", stall);
    // A sound picture for the last two cases, so that only the file system can be at fault there.
    server.add_file_route("/ok.png", "image/png", PNG);
    fs::create_directories(core::to_path(dir.file("is-a-dir.png")));
    // A plain file used below as if it were a folder, so creating plain-file/sub must fail. The
    // temporary stream is closed at the end of this statement, before any download runs.
    std::ofstream(dir.file("plain-file")) << "x";

    // An empty text matches every message; it is used for the folder case, where only the common
    // prefix is checked.
    struct Case {
        std::string link;
        std::string target;
        std::string text;  // part of the message
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(testhttp::unused_port()) + "/a.png", dir.file("a"),
         "127.0.0.1"},
        {server.url("/stall.png"), dir.file("b"), "read timed out"},
        {server.url("/loop.png"), dir.file("c"), "redirects"},
        {server.url("/file.png"), dir.file("d"),
         "neither http nor https refused: file:///etc/passwd"},
        {tls.url("/t.png"), dir.file("e"), "certificate"},
        {"http://[::1/a.png", dir.file("f"), "Invalid IPv6 URL"},
        {server.url("/ok.png"), dir.file("plain-file/sub/x.png"), ""},  // folder creation
        {server.url("/ok.png"), dir.file("is-a-dir.png"), "is-a-dir.png' for writing: "},
    };
    for (const Case& c : cases) {
        log.clear();
        const fetch::DownloadResult r = fetch::download_image(c.link, c.target, fast_config());
        EXPECT_FALSE(r.ok) << c.link;
        EXPECT_TRUE(core::starts_with(r.message, "下载图片时出错: ")) << r.message;
        EXPECT_TRUE(core::contains(r.message, c.text)) << r.message;
        // In each of these cases the target comes back as it was passed, without an extension,
        // because the failure happens before one is added or the name already has a kept one.
        EXPECT_EQ(r.path, c.target);
        EXPECT_TRUE(logged_starting(log, LogLevel::Error, r.message + "\nTraceback")) << c.link;
    }
    // Trusted, the same server is fine.
    EXPECT_TRUE(fetch::download_image(tls.url("/t.png"), dir.file("g"), fast_config(&tls)).ok);
}

TEST_F(FetchDownload, LateFailureReturnsTheExtendedPathAndKeepsThePartWritten) {
    // 16 + 200000 bytes are announced. One reply ends after 50000 of them, the other goes silent
    // after 30000 for 3 s, well past the read time-out.
    Reply cut = typed("image/png", PNG + std::string(200000, 'z'));
    cut.cut_after = 50000;  // shorter than its Content-Length
    server.add_route("/cut.png", cut);
    Reply stall = typed("image/png", PNG + std::string(200000, 'z'));
    stall.stall_after = 30000;
    stall.stall = 3s;
    server.add_route("/stall.png", stall);
    for (const char* path : {"/cut.png", "/stall.png"}) {
        // Three letters of the path give the names "cut" and "sta", both without a suffix, so the
        // added extension can be seen.
        const std::string target = dir.file(std::string(path).substr(1, 3));
        const fetch::DownloadResult r =
            fetch::download_image(server.url(path), target, fast_config());
        EXPECT_FALSE(r.ok) << path;
        EXPECT_TRUE(core::starts_with(r.message, "下载图片时出错: ")) << r.message;
        // The image type settles the extension before the body is read, so a later failure reports
        // the extended path. An untyped body that breaks off still returns the plain target.
        EXPECT_EQ(r.path, target + ".png");
        ASSERT_TRUE(fs::exists(core::to_path(target + ".png")));
        const auto size = fs::file_size(core::to_path(target + ".png"));
        // The file stays with what had arrived: more than nothing, less than the full 200016
        // bytes. Callers must therefore go by ok and not by whether the file exists.
        EXPECT_GT(size, 0u);
        EXPECT_LT(size, PNG.size() + 200000);
    }
}

// A head that never reaches its blank line is no empty picture.
TEST_F(FetchDownload, HeadCutBeforeItsEndFailsAndWritesNothing) {
    Reply cut = typed("image/jpeg", JPEG);
    // With this framing the end of the connection is a regular end of the body, so it gives no
    // hint that something is missing. Only the absent blank line shows that the head is
    // incomplete.
    cut.framing = testhttp::Framing::Close;
    cut.head_cut_after_lines = Reply::npos - 1;  // every header line, but not the blank one
    server.add_route("/cut.jpg", cut);
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/cut.jpg"), dir.file("cut.jpg"), fast_config());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(core::starts_with(r.message, "下载图片时出错: ")) << r.message;
    EXPECT_TRUE(core::contains(r.message, "head")) << r.message;
    EXPECT_FALSE(fs::exists(core::to_path(dir.file("cut.jpg"))));
}

// A server that beats the read time-out with a header line or a few bytes at a time is given up
// by the low-speed abort.
TEST_F(FetchDownload, TrickleBelowTheLowSpeedLimitFails) {
    fetch::FetchConfig config = fast_config();
    // Below 1000 bytes per second for 1 s counts as too slow. A header line of about 14 bytes
    // every 100 ms makes some 140 per second, and 10 body bytes every 100 ms make 100; yet each
    // gap is far below the 500 ms read time-out, which therefore never fires.
    config.low_speed = {1000, 1s};
    Reply lines = typed("image/jpeg", JPEG);
    // 300 lines at 100 ms each would take 30 s, so the head cannot be complete before the abort.
    for (int i = 0; i < 300; ++i) {
        lines.headers.emplace_back("X-Line-" + std::to_string(i), "x");
    }
    lines.head_line_interval = 100ms;
    server.add_route("/lines.jpg", lines);
    Reply bytes = typed("image/jpeg", JPEG + std::string(2000, 'd'));
    bytes.drip_bytes = 10;
    bytes.drip_interval = 100ms;
    server.add_route("/bytes.jpg", bytes);
    for (const char* path : {"/lines.jpg", "/bytes.jpg"}) {
        const fetch::DownloadResult r =
            fetch::download_image(server.url(path), dir.file(path + 1), config);
        EXPECT_FALSE(r.ok) << path;
        EXPECT_TRUE(core::starts_with(r.message, "下载图片时出错: ")) << r.message;
        EXPECT_TRUE(core::contains(r.message, "too slow")) << r.message;
    }
    EXPECT_FALSE(fs::exists(core::to_path(dir.file("lines.jpg"))));  // no head, no file
    EXPECT_EQ(fetch::default_config().low_speed.bytes_per_second, 1024);
    EXPECT_EQ(fetch::default_config().low_speed.time, 60s);
}

// A gzip bomb served as a picture stops at the size limit and leaves nothing behind.
TEST_F(FetchDownload, BodyPastThePictureSizeLimitFailsAndIsRemoved) {
    fetch::FetchConfig config = fast_config();
    // 65536 bytes, which the message below reports as 64 KiB. The limit applies to the decoded
    // size: the 4 MiB of zeros shrink to far less than that on the wire.
    config.max_picture_bytes = 64 << 10;
    config.body_memory_limit = 16 << 10;  // the untyped body spills to disk before the limit
    // Both ways of storing a body are tried: under an image type it goes straight to the target,
    // untyped it passes through the .part file first.
    for (const char* type : {"image/jpeg", "application/octet-stream"}) {
        Reply bomb = typed(type, JPEG + std::string(4 << 20, '\0'));
        bomb.gzip = true;
        const std::string path = std::string("/") + (type[0] == 'i' ? "typed" : "untyped") + ".jpg";
        server.add_route(path, bomb);
        const std::string target = dir.file(path.substr(1));
        const fetch::DownloadResult r = fetch::download_image(server.url(path), target, config);
        EXPECT_FALSE(r.ok) << type;
        EXPECT_EQ(r.message,
                  "下载图片时出错: the body is larger than 64 KiB once decoded, more "
                  "than any picture (url: " +
                      server.url(path) + ")");
        // Unlike a transfer that breaks off, which leaves its part in place, a body over the limit
        // is deleted.
        EXPECT_FALSE(fs::exists(core::to_path(target))) << type;
        EXPECT_FALSE(fs::exists(core::to_path(target + ".part"))) << type;
    }
    EXPECT_EQ(fetch::default_config().max_picture_bytes, std::uint64_t{1} << 30);
}

TEST_F(FetchDownload, SlowSteadyDripWithinTheReadTimeOutSucceeds) {
    // 3013 bytes in pieces of 200 make 16 pieces, so the transfer as a whole takes longer than the
    // read time-out. It passes because that time-out counts from one arrival of data to the next
    // and not from the start.
    Reply drip = typed("image/jpeg", JPEG + std::string(3000, 'd'));
    drip.drip_bytes = 200;
    drip.drip_interval = 60ms;  // about 1 s in all, each wait far below the 500 ms time-out
    server.add_route("/drip.jpg", drip);
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/drip.jpg"), dir.file("d.jpg"), fast_config());
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(read_file(r.path), JPEG + std::string(3000, 'd'));
}

TEST_F(FetchDownload, LargePictureStreamsToTheFileWhole) {
    Reply big = typed("image/jpeg", JPEG);
    // 50 MiB, which stays below the default picture limit of 1 GiB that fast_config leaves in
    // force.
    big.generated_size = 50u << 20;
    server.add_route("/big.jpg", big);
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/big.jpg"), dir.file("big"), fast_config());
    // Stops here on failure, since the size and content checks below need the finished file.
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.path, dir.file("big.jpg"));
    EXPECT_EQ(fs::file_size(core::to_path(r.path)), 50u << 20);
    EXPECT_TRUE(read_file(r.path) == big.expected_body());
}

TEST_F(FetchDownload, LinksWithBlanksAndChineseAreFetched) {
    server.add_file_route("/图片 1.png", "image/png", PNG);
    const fetch::DownloadResult r =
        fetch::download_image(server.url("/图片 1.png"), dir.file("x.png"), fast_config());
    EXPECT_TRUE(r.ok) << r.message;
    // The link is passed with a raw blank and raw Chinese characters. On the wire each UTF-8 byte
    // is escaped, so 图 becomes %E5%9B%BE and the blank %20, while the digit and the dot stay as
    // they are.
    EXPECT_EQ(server.last_request("/图片 1.png")->target, "/%E5%9B%BE%E7%89%87%201.png");
}

// The real constant: the download waits up to 30 s for data, so a 6 s silence that the probe
// would not survive is no failure here.
TEST_F(FetchDownload, RealReadTimeOutIsThirtySeconds) {
    Reply slow = typed("image/png", PNG);
    slow.delay_before_head = 6s;
    // The .png suffix matters: without it the link would be probed first, the HEAD would wait the
    // same 6 s against a limit of 5 s, and the download would be skipped.
    server.add_route("/slow.png", slow);
    const fetch::DownloadResult r = fetch::download_image(server.url("/slow.png"), dir.file("s"));
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(read_file(r.path), PNG);
    // The 6 s wait only proves that the limit lies above that; the exact value is checked here,
    // without waiting for it.
    EXPECT_EQ(fetch::default_config().get.read, 30s);
}

}  // namespace
