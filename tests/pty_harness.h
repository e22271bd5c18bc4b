// Runs a program in a pseudo-terminal of a given size and collects every
// byte it writes to the terminal.
#ifndef KELVAROS_TESTS_PTY_HARNESS_H
#define KELVAROS_TESTS_PTY_HARNESS_H

#include <termios.h>

#include <string>
#include <vector>

struct PtyOptions {
    int cols = 80, rows = 25;
    std::string term = "xterm-256color";
    std::string dir;  // working directory; empty: the test's
    // Once the output holds `when`: type `type` at the terminal, then send
    // `signal` (0: none) to the program.
    std::string when;
    std::string type;
    int signal = 0;
};

// The bytes that one read of the terminal brought, and when.
struct PtyChunk {
    double at;     // seconds since the program was started
    size_t bytes;
};

struct PtyRun {
    int wait_status = 0;   // as waitpid gives it
    std::string output;    // everything written to the terminal
    std::vector<PtyChunk> chunks;  // the output as it came, read by read
    termios before{}, after{};  // the terminal's modes before and after
    bool triggered = false;
    long peak_rss_kb = 0;  // the program's peak resident memory (wait4's ru_maxrss)
    int exit_code() const;  // -1 unless it exited
    int killed_by() const;  // 0 unless a signal ended it
};

PtyRun run_in_pty(const std::vector<std::string> &argv, const PtyOptions &options = {});

// The same program with its standard output and error in pipes (no
// terminal) and standard input empty.
struct PipeRun {
    int wait_status = 0;
    std::string out, err;
    int exit_code() const;
};
PipeRun run_piped(const std::vector<std::string> &argv, const std::string &dir = "");
// In a forked child: into dir (unless empty; status 126 where it cannot)
// and on to argv (127 where that fails).
[[noreturn]] void exec_in(const std::string &dir, const std::vector<std::string> &argv);
// The same with input on standard input (a pipe that ends after it).
PipeRun run_piped_input(const std::vector<std::string> &argv, const std::string &input,
                        const std::string &dir = "");

// The output with escape sequences removed and CR LF as LF: what a reader
// of the scrollback sees (modulo positioning).
std::string strip_escapes(const std::string &output);

// The part of the output after the last occurrence of marker (all of it
// when the marker does not occur).
std::string after_last(const std::string &output, const std::string &marker);

#endif
