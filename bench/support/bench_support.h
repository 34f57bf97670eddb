// Running a benchmark's peer or child process and measuring it (POSIX; /proc is Linux).
#pragma once

#include <string>
#include <vector>

namespace bench {

struct ChildOptions {
    bool capture_stdout = true;   // else the child writes to this process's standard output
    bool stderr_to_null = false;  // else the child writes to this process's standard error
    bool search_path = false;     // look argv[0] up on PATH (posix_spawnp)
    // peak_kb is the peak of the whole process tree's memory (the child and every descendant,
    // sampled every few milliseconds): the sum of their proportional set sizes, in which a page
    // that processes share (a forked worker's inherited pages) counts once in all.
    bool whole_tree = false;
};

struct ChildRun {
    double seconds = 0;         // from the spawn to the child's exit, this process's clock
    long peak_kb = 0;           // the child's own peak resident set (VmHWM sampled while it runs)
    double cpu_seconds = 0;     // user and system time of the child and the children it waited for
    double system_seconds = 0;  // the system's part of it
    int exit_status = -1;       // the child's exit code; -1 if it did not start or was killed
    std::string out;            // its standard output, when captured
    bool ok() const { return exit_status == 0; }
};

// Starts argv with posix_spawn and waits for it. peak_kb is the child's own: on Linux a spawned
// child's ru_maxrss is at least the spawning process's peak (exec records the peak of the
// address space it leaves, which posix_spawn shares with this process), so the child's VmHWM,
// which starts afresh at exec, is sampled every millisecond instead.
ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// run_child, ending this process with the child's output when the child did not succeed.
ChildRun run_checked(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg shows them.
std::string load_average();

// A /proc/self/status field in kB ("VmHWM", "VmRSS"), -1 if it cannot be read.
long self_status_kb(const char* field);

// This process's peak resident set as getrusage(RUSAGE_SELF) reports it, in kB (in a spawned
// child this includes the spawning process's peak, as above).
long self_maxrss_kb();

// The path of this program, for running itself as a child.
std::string self_exe();

// The interpreter that imports openpyxl and Pillow, found at configure time; empty if none.
const std::string& python_interpreter();

}  // namespace bench
