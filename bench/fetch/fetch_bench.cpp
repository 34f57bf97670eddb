// Streams one large picture body from the loopback server to a file with download_image and
// with `curl -o` of the same link, and prints time, peak memory growth and the ratio.
//
//   fetch_bench [size_in_MB=200] [rounds=3]
//
// Goal: download_image within 1.2x of curl's time, peak RSS growth under 32 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fetch/fetch.h"
#include "test_http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resets the peak-RSS mark so the next reading covers only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
    double seconds = 0;
    double peak_growth_mb = 0;
    bool ok = false;
};

Run run_download(const std::string& url, const std::string& target) {
    // Each transfer starts without a target file, so a file left by an earlier round cannot pass
    // the size check in main.
    fs::remove(target);
    reset_peak();
    // The order matters: reset the peak, read the current RSS, transfer, then read the peak.
    // 40,960 kB before and a peak of 51,200 kB give a growth of 10 MB.
    const long before = bench::self_status_kb("VmRSS");
    const auto start = Clock::now();
    const fetch::DownloadResult r = fetch::download_image(url, target);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_growth_mb = static_cast<double>(bench::self_status_kb("VmHWM") - before) / 1024.0;
    run.ok = r.ok;
    if (!r.ok) {
        std::printf("download_image failed: %s\n", r.message.c_str());
    }
    return run;
}

Run run_curl(const std::string& url, const std::string& target) {
    fs::remove(target);
    bench::ChildOptions options;
    options.capture_stdout = false;
    options.search_path = true;
    // With -f curl reports an HTTP error as a failure instead of saving the error page, so ok()
    // covers that case; -s hides the progress meter and -S still lets errors through.
    const bench::ChildRun curl =
        bench::run_child({"curl", "-s", "-S", "-f", "-o", target, url}, options);
    Run run;
    run.seconds = curl.seconds;
    run.peak_growth_mb =
        static_cast<double>(curl.peak_kb) / 1024.0;  // curl's whole peak: its growth from nothing
    run.ok = curl.ok();
    return run;
}

// Sorts its own copy and needs at least one value; an even count gives the upper middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    testhttp::TestServer server;
    testhttp::Reply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.body = std::string("\xFF\xD8\xFF\xE0", 4);
    // Shifting by 20 turns MB into bytes: 200 becomes 209,715,200. Both files are checked against
    // the same figure after each round.
    reply.generated_size = size_mb << 20;
    server.add_route("/big.jpg", reply);
    const std::string url = server.url("/big.jpg");

    std::random_device rd;
    const fs::path dir =
        fs::temp_directory_path() / ("veltrano-fetch-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    const std::string ours = (dir / "ours.jpg").string();
    const std::string theirs = (dir / "curl.jpg").string();

    std::vector<double> our_times, curl_times, our_growth, curl_peaks;
    bool ok = true;
    // The result is dropped, so the warm-up counts neither in the medians nor in `ok`.
    run_download(url, ours);  // warm-up: page cache, TLS-free connection set-up, allocator
    for (int i = 0; i < rounds; ++i) {
        // The two sides alternate within each round, so a slow spell of the machine tends to hit
        // both.
        const Run c = run_curl(url, theirs);
        const Run d = run_download(url, ours);
        // The sizes are asked for only once both transfers have succeeded, because file_size
        // throws when the file is missing. One bad round keeps `ok` false to the end.
        ok = ok && c.ok && d.ok && fs::file_size(ours) == (size_mb << 20) &&
             fs::file_size(theirs) == (size_mb << 20);
        curl_times.push_back(c.seconds);
        curl_peaks.push_back(c.peak_growth_mb);
        our_times.push_back(d.seconds);
        our_growth.push_back(d.peak_growth_mb);
    }
    std::error_code ec;
    // With an error code a failed clean-up does not throw, and the figures still get printed.
    fs::remove_all(dir, ec);

    const double ours_s = median(our_times), curl_s = median(curl_times);
    // The highest growth counts, not the median, so a single round with a spike is enough to miss
    // the memory goal.
    const double growth = *std::max_element(our_growth.begin(), our_growth.end());
    std::printf("body: %zu MB, rounds: %d (median time)\n", size_mb, rounds);
    std::printf("download_image: %.3f s (%.0f MB/s), peak RSS growth %.1f MB\n", ours_s,
                static_cast<double>(size_mb) / ours_s, growth);
    std::printf("curl -o:        %.3f s (%.0f MB/s), peak RSS of the curl process %.1f MB\n",
                curl_s, static_cast<double>(size_mb) / curl_s, median(curl_peaks));
    std::printf("time ratio download_image / curl: %.2f (goal <= 1.20)\n", ours_s / curl_s);
    std::printf("RSS growth goal < 32 MB: %s\n", growth < 32.0 ? "met" : "NOT met");
    if (!ok) {
        std::printf("a transfer failed or wrote the wrong size\n");
    }
    // The exit code tells only whether the transfers worked; a missed goal still returns 0.
    return ok ? 0 : 1;
}
