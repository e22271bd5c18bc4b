// Sharing a real PC with the kernel: what is checked before the tool's
// first change to the machine, what is taken from the kernel's drivers for
// the run, and how all of it is given back on every way out, by a guard
// process when the tool itself is killed, or by the next run when even the
// guard could not.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../maps/ports.h"
#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "linux_backend.h"
#include "linux_host.h"

namespace {

// A kernel booted without "quiet" writes its messages about the keyboard's
// ports and devices onto the console some time after a bind or an unbind
// (the keyboard is probed again): so long the live view paints the whole
// screen over them.
const uint32_t KERNEL_MESSAGES_MS = 2000;

bool run_flashes = true;   // from the command line: a flash, not a backup or compare
bool risk_accepted = false;
bool checked = false;      // the checks before the first change are done
bool locked = false;       // the instance lock is this run's: the record lies beside it
// The kernel's i8042 driver over the run. Looked at once, before the first
// change to the machine.
enum I8042State {
    I8042_UNSEEN,   // not looked at yet
    I8042_ABSENT,   // not bound when looked at: nothing to take or give
    I8042_TAKEN,    // unbound by the tool (or left unbound by a run that died), to be bound again
    I8042_LENT,     // bound again for a key wait: taken at the next access
};
I8042State i8042 = I8042_UNSEEN;
bool realtime = false;
bool ec_taken = false;     // --accept-risk took the ACPI EC driver's ports
bool ec_noted = false;
int ec_gpe = -1;           // the EC's GPE, masked from the download on
GpeQuiet gpe;
StateRecord held;          // what the run has taken: for the guard and the next run
std::string notes;         // lines for standard error at the end

// The guard: a process of its own that reads the record from a pipe and,
// when the pipe ends without "done", gives back what the record lists.
pid_t guard_pid = -1;
int guard_pipe = -1;       // the tool's end
const char GUARD_DONE[] = "done";

void note(const std::string &line)
{
    if (!line.empty())
        notes += line + "\n";
}

[[noreturn]] void refuse(const std::string &line) { linux_finish(1, line.c_str()); }

// What the run holds, to the guard and into /run. Sent before each change
// it describes, so that a kill in between leaves something given back
// twice (which finds nothing to do) rather than not at all.
void publish()
{
    held.pid = long(getpid());
    held.writes_flash = run_flashes;
    std::string text = state_text(held);
    if (guard_pipe >= 0)
        (void)!write(guard_pipe, text.c_str(), text.size() + 1);  // with its zero: one message
    if (locked)
        (void)state_write(host_root(), held);
}

// "kelvaros: process 42 was killed while the burner ran: ...; given back
// by its guard: the EC's GPE 0x10 unmasked; ..."
std::string killed_line(const StateRecord &found, const char *given_by, const std::string &done,
                        const char *left)
{
    char pid[24];
    std::snprintf(pid, sizeof pid, "%ld", found.pid);
    std::string line = std::string("kelvaros: process ") + pid + " was killed " + state_phase_words(found);
    if (!done.empty())
        line += std::string("; given back ") + given_by + ": " + done;
    if (left != nullptr)
        line += std::string("; ") + left;
    return line;
}

// ---------------------------------------------------------------------------
// The guard
// ---------------------------------------------------------------------------

// The last whole record the tool sent before its end of the pipe closed.
std::string last_message(int from_tool)
{
    std::string last, partial;
    char buffer[512];
    for (;;) {
        ssize_t n = read(from_tool, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return last;
        partial.append(buffer, size_t(n));
        for (size_t end; (end = partial.find('\0')) != std::string::npos; partial.erase(0, end + 1))
            last = partial.substr(0, end);
    }
}

// The line on standard error, where the tool's own lines go, and on the
// terminal the tool was started from when standard error is elsewhere.
void tell(int terminal, std::string line)
{
    struct stat err, tty;
    bool apart = terminal >= 0 && fstat(terminal, &tty) == 0 &&
                 (fstat(STDERR_FILENO, &err) != 0 || err.st_rdev != tty.st_rdev || !S_ISCHR(err.st_mode));
    // A terminal may still be in the live view's modes, which send a line
    // feed without its carriage return.
    std::string on_tty = "\r" + line + "\r\n";
    line = isatty(STDERR_FILENO) ? on_tty : line + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    if (apart)
        (void)!write(terminal, on_tty.data(), on_tty.size());
}

[[noreturn]] void guard_main(int from_tool)
{
    // Opened while the terminal is still this session's.
    int terminal = open((host_root() + "/dev/tty").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // Its own session: killing the tool's process group, or hanging up its
    // terminal, leaves the guard. It ends by itself once the tool has.
    setsid();
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD)
            signal(sig, SIG_IGN);
    prctl(PR_SET_NAME, "kelvaros-guard", 0, 0, 0);
    (void)oom_protect_begin(host_root());  // the process that gives back outlives an OOM kill of the tool
    std::string last = last_message(from_tool);
    StateRecord record;
    if (last == GUARD_DONE || !state_parse(last, &record))
        _exit(0);
    // The terminal is the tool's to give back too (its modes, the live
    // view's alternate screen).
    term_view_abandon();
    StateRecord found = record;
    std::string done = state_give_back(host_root(), &record);
    if (locked) {
        if (record.i8042_taken || record.gpe >= 0)
            (void)state_write(host_root(), record);
        else
            state_remove(host_root());
    }
    if (done.empty() && found.phase != PHASE_BURNER)
        _exit(0);  // nothing was taken and the controller runs its own firmware
    std::string line = killed_line(found, "by its guard", done,
                                   record.i8042_taken ? "the i8042 driver stays unbound, as the burner may "
                                                        "still run"
                                                      : nullptr);
    kernel_log(host_root(), line);
    tell(terminal, line);
    _exit(0);
}

void start_guard()
{
    int fds[2];
    pid_t pid = -1;
    // The guard leaves by _exit only: what the tool's stdio still holds is
    // not written twice.
    if (pipe2(fds, O_CLOEXEC) == 0) {
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            guard_main(fds[0]);
        }
        close(fds[0]);
        if (pid < 0)
            close(fds[1]);
    }
    if (pid < 0) {
        note(std::string("kelvaros: no guard process (") + std::strerror(errno) +
             "): had this run been killed, the next run would have given back what it took");
        return;
    }
    guard_pid = pid;
    guard_pipe = fds[1];
}

// Nothing is left to give back: the guard ends, and has ended before the
// tool does, so that the next run finds the lock free.
void end_guard()
{
    if (guard_pipe < 0)
        return;
    (void)!write(guard_pipe, GUARD_DONE, sizeof GUARD_DONE);
    close(guard_pipe);
    guard_pipe = -1;
    while (waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// The checks, and what is taken
// ---------------------------------------------------------------------------

// A byte that the kernel's EC driver writes to 0x62/0x66 while the burner
// runs lands in the burner's command stream.
void check_ec_driver()
{
    std::string owner = ec_owner(host_root());
    if (owner.empty())
        return;
    if (!risk_accepted)
        refuse("kelvaros: the kernel's ACPI EC driver owns ports 0x62/0x66 (" + owner +
               "); a byte it writes there while the burner runs lands in the burner's commands and can "
               "corrupt the flash, so the burner is not started.\n"
               "kelvaros: remedies: run KELVAROS.COM from a DOS boot disk, or boot Linux with acpi=off "
               "(no ACPI EC driver); --accept-risk starts the burner all the same");
    ec_taken = true;
    ec_gpe = ec_gpe_number(host_root());
}

// The EC's events are quiet while the burner runs, and only then.
void mask_ec_gpe()
{
    if (!ec_taken)
        return;
    ec_noted = true;
    if (ec_gpe < 0) {
        note("kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE was not found, so "
             "its events were not masked");
        return;
    }
    held.gpe = ec_gpe;
    publish();
    std::string failed = gpe_quiesce(host_root(), ec_gpe, &gpe);
    if (!gpe.masked_by_us) {
        held.gpe = -1;  // masked by someone else, or not at all: not the run's to give back
        publish();
    }
    if (!failed.empty()) {
        note(failed);
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE 0x%02X was masked "
                  "while the burner ran",
                  unsigned(ec_gpe));
    note(line);
}

void check_power()
{
    if (!run_flashes)
        return;
    std::string why = on_battery(host_root());
    if (why.empty())
        return;
    if (!risk_accepted)
        refuse("kelvaros: the machine runs on its battery (" + why +
               "): connect the power adapter before flashing (--accept-risk flashes all the same)");
    note("kelvaros: on battery power, taken by --accept-risk");
}

bool is_kbc_port(uint16_t port) { return port == KBC_DATA || port == KBC_STATUS; }

void unbind_or_refuse()
{
    held.i8042_taken = true;
    publish();
    std::string failed = i8042_unbind(host_root());
    if (!failed.empty()) {
        i8042 = I8042_ABSENT;  // still the kernel's: nothing to give back
        held.i8042_taken = false;
        publish();
        refuse(failed);
    }
    i8042 = I8042_TAKEN;
    term_view_repaint_for(KERNEL_MESSAGES_MS);
}

// A record left by a run that died: what it still holds is given back
// first, not taken for someone else's choice. While its burner may still
// run, the i8042 driver it left unbound becomes this run's, bound again at
// this run's end like its own.
void give_back_dead_run()
{
    StateRecord found;
    if (!state_read(host_root(), &found)) {
        state_remove(host_root());  // none, or no record: nothing to act on
        return;
    }
    StateRecord record = found;
    bool adopt = found.i8042_taken && found.phase == PHASE_BURNER && !i8042_bound(host_root());
    std::string done = state_give_back(host_root(), &record);
    if (adopt) {
        i8042 = I8042_TAKEN;
        held.i8042_taken = true;
        held.phase = PHASE_BURNER;
        publish();
    } else {
        state_remove(host_root());
    }
    if (done.empty() && !adopt)
        return;
    std::string line = killed_line(found, "now", done,
                                   adopt ? "the i8042 driver it left unbound is bound again at the end of this run"
                                         : nullptr);
    kernel_log(host_root(), line);
    note(line);
}

}  // namespace

void linux_set_run(bool flash, bool accept_risk)
{
    run_flashes = flash;
    risk_accepted = accept_risk;
}

void linux_check_instance()
{
    std::string detail;
    LockResult lock = instance_lock(host_root(), &detail);
    if (lock == LOCK_BUSY)
        refuse("kelvaros: another kelvaros is running (" + detail + "); wait for it to end");
    // Without /run to write (an ordinary user) there is no lock, and no
    // port access either: the permission refusal follows.
    locked = lock == LOCK_TAKEN;
    if (locked)
        give_back_dead_run();
}

void linux_before_change()
{
    if (checked)
        return;
    checked = true;
    // The instance was checked by main, before the run.
    check_power();
    check_ec_driver();
    linux_port_access();
    start_guard();
    publish();
    if (i8042 != I8042_UNSEEN)
        return;  // left unbound by a run that died: already this run's
    if (i8042_bound(host_root()))
        unbind_or_refuse();
    else
        i8042 = I8042_ABSENT;
}

void linux_before_port(uint16_t port)
{
    linux_before_change();
    if (is_kbc_port(port) && i8042 == I8042_LENT)
        unbind_or_refuse();
}

void linux_port_written(uint16_t port, uint8_t value)
{
    // Only the burner's commands go to 0x66, and this one is its last.
    if (port == EC_STATUS && value == BURNER_FINISH && held.phase == PHASE_BURNER) {
        held.phase = PHASE_FINISHED;
        publish();
    }
}

bool linux_i8042_lent() { return i8042 == I8042_LENT; }

void linux_key_wait()
{
    // The operator may answer on the keyboard this controller serves.
    if (i8042 != I8042_TAKEN)
        return;
    std::string failed = i8042_bind(host_root());
    if (!failed.empty()) {
        note(failed);  // still the tool's: the end of the run tries again
        return;
    }
    i8042 = I8042_LENT;
    term_view_repaint_for(KERNEL_MESSAGES_MS);
    held.i8042_taken = false;
    publish();
}

void linux_download_begins()
{
    run_signals_hold();
    held.phase = PHASE_BURNER;
    publish();
    mask_ec_gpe();
    note(realtime_begin());
    realtime = true;
    note(oom_protect_begin(host_root()));
}

void linux_give_back()
{
    if (realtime)
        realtime_end();
    realtime = false;
    oom_protect_end(host_root());
    if (i8042 == I8042_TAKEN)
        note(i8042_bind(host_root()));
    i8042 = I8042_ABSENT;
    note(gpe_restore(host_root(), &gpe));
    if (ec_taken && !ec_noted)
        note("kelvaros: the ACPI EC driver's ports taken by --accept-risk");
    ec_noted = true;
    if (locked)
        state_remove(host_root());
    end_guard();
}

const std::string &linux_notes() { return notes; }
