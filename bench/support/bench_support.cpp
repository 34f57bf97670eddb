#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

extern char** environ;

namespace bench {

namespace {

// A field of a /proc/<pid>/status file in kB, -1 if it cannot be read (a child that has exited
// has no memory fields left).
long status_kb(const std::string& file, const char* field) {
    std::ifstream in(file);
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// The process's proportional set size in kB, 0 once it has gone.
long pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    return 0;
}

// The process's memory and that of all its descendants, found through each thread's children.
long tree_pss_kb(pid_t pid) {
    long kb = pss_kb(pid);
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) kb += tree_pss_kb(child);
    }
    return kb;
}

// Appends what the pipe holds now; false once the writer has closed it.
bool read_some(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildRun run;
    if (argv.empty()) return run;
    int out[2] = {-1, -1};
    if (options.capture_stdout && pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
    }
    if (options.stderr_to_null)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = options.search_path
                            ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                            : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (options.capture_stdout) close(out[1]);
    if (spawned != 0) {
        if (options.capture_stdout) close(out[0]);
        return run;
    }
    // The child's own peak: VmHWM of the image it runs, sampled every millisecond until it exits
    // (its ru_maxrss would also count this process's peak). Reading its output in between keeps it
    // from blocking on a full pipe.
    const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
    long sampled_kb = -1;
    int status = 0;
    rusage usage{};
    bool reading = options.capture_stdout;
    // A whole tree costs more to read: sampled less often, so that the sampling takes no core.
    const int interval_ms = options.whole_tree ? 5 : 1;
    for (;;) {
        if (reading) {
            pollfd ready{out[0], POLLIN, 0};
            if (poll(&ready, 1, interval_ms) > 0) reading = read_some(out[0], run.out);
        } else {
            usleep(interval_ms * 1000);
        }
        const long kb = options.whole_tree ? tree_pss_kb(pid) : status_kb(status_file, "VmHWM");
        if (kb > sampled_kb) sampled_kb = kb;
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (options.capture_stdout) {
        while (reading) reading = read_some(out[0], run.out);
        close(out[0]);
    }
    // A child too short-lived to be sampled falls back on ru_maxrss.
    run.peak_kb = sampled_kb > 0 ? sampled_kb : usage.ru_maxrss;
    run.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec) / 1e6 + run.system_seconds;
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

ChildRun run_checked(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildRun run = run_child(argv, options);
    if (!run.ok()) {
        std::cerr << argv[0] << " failed (exit " << run.exit_status << ")\n" << run.out << "\n";
        std::exit(1);
    }
    return run;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long self_status_kb(const char* field) { return status_kb("/proc/self/status", field); }

long self_maxrss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

const std::string& python_interpreter() {
    static const std::string path = VELTRANO_PYTHON;
    return path;
}

}  // namespace bench
