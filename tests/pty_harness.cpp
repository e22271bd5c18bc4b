#include "pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>

void exec_in(const std::string &dir, const std::vector<std::string> &argv)
{
    if (!dir.empty() && chdir(dir.c_str()) != 0)
        _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

namespace {

// A program that has not ended by then is stuck: kill it, so that the
// test fails instead of hanging.
const int STUCK_AFTER_POLLS = 1200;  // of 50 ms each
// 1200 polls of 50 ms are 60 s at most; a poll returns sooner when output is waiting.
const int POLL_MS = 50;

// The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 = 0.2.
double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Reads until nothing is waiting, so fd must be non-blocking or the last read would hang. The
// chunk sizes add up to the output's length, which lets a position in it be traced to a time.
void drain(int fd, PtyRun &run, const timespec &start)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        run.output.append(buf, size_t(n));
        run.chunks.push_back(PtyChunk{seconds_since(start), size_t(n)});
    }
}

[[noreturn]] void exec_child(int slave, const std::vector<std::string> &argv, const PtyOptions &o)
{
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2)
        close(slave);
    setenv("TERM", o.term.c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    exec_in(o.dir, argv);
}

}  // namespace

int PtyRun::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
int PtyRun::killed_by() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

PtyRun run_in_pty(const std::vector<std::string> &argv, const PtyOptions &o)
{
    PtyRun run;
    int master, slave;
    winsize ws{};
    ws.ws_col = (unsigned short)o.cols;
    ws.ws_row = (unsigned short)o.rows;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        std::abort();
    // Taken before the fork, so the program cannot have changed the modes yet.
    tcgetattr(slave, &run.before);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        exec_child(slave, argv, o);
    }
    // The slave stays open here too, so its modes can be read after the end.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    for (int polls = 0;; ++polls) {
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, POLL_MS);
        drain(master, run, start);
        // Searches all output so far, so text split between two reads is still found. It fires
        // once only.
        if (!o.when.empty() && !run.triggered && run.output.find(o.when) != std::string::npos) {
            run.triggered = true;
            if (!o.type.empty() && write(master, o.type.data(), o.type.size()) < 0)
                std::abort();
            if (o.signal != 0)
                kill(pid, o.signal);
        }
        rusage usage{};
        if (wait4(pid, &run.wait_status, WNOHANG, &usage) == pid) {
            run.peak_rss_kb = usage.ru_maxrss;
            break;
        }
        // Sent once; the loop goes on until wait4 reaps the child, and killed_by() then gives
        // SIGKILL.
        if (polls == STUCK_AFTER_POLLS)
            kill(pid, SIGKILL);
    }
    // Picks up what was written between the last drain and the child's end.
    drain(master, run, start);
    tcgetattr(slave, &run.after);
    close(master);
    close(slave);
    return run;
}

std::string strip_escapes(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            // Parameters run up to a final byte from 0x40 to 0x7E. In "ESC[1;31mA" the skip stops
            // at m, the loop's own step passes it, and A is kept.
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E))
                ++i;
            continue;
        }
        if (c == '\x1b' && i + 1 < s.size()) {
            ++i;  // a two-byte sequence (ESC =, ESC >, ESC ( B and the like)
            if ((s[i] == '(' || s[i] == ')') && i + 1 < s.size())
                ++i;
            continue;
        }
        if (c == '\r')
            continue;
        out += c;
    }
    return out;
}

std::string after_last(const std::string &output, const std::string &marker)
{
    size_t at = output.rfind(marker);
    return at == std::string::npos ? output : output.substr(at + marker.size());
}

int PipeRun::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

PipeRun run_piped(const std::vector<std::string> &argv, const std::string &dir)
{
    return run_piped_input(argv, "", dir);
}

PipeRun run_piped_input(const std::vector<std::string> &argv, const std::string &input,
                        const std::string &dir)
{
    PipeRun run;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        std::abort();
    // Small inputs only: they fit the pipe, so writing them cannot block.
    if (input.size() > 4096 || write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        std::abort();
    close(in[1]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        exec_in(dir, argv);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    waitpid(pid, &run.wait_status, 0);
    return run;
}
