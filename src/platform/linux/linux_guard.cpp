// Sharing a real PC with the kernel: what is checked before the tool's
// first change to the machine, what is taken from the kernel's drivers for
// the run, and how all of it is given back on every way out, by a guard
// process when the tool itself is killed, or by the next run when even the
// guard could not.
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../maps/ports.h"
#include "../../maps/switches.h"
#include "../common/cause.h"
#include "../common/run_report.h"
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
bool to_controller = true; // from the command line: the run talks to the controller (not /I)
bool checked = false;      // the checks before the first change are done
bool locked = false;       // the instance lock is this run's: the record lies beside it
bool record_ours = false;  // ... and so is the record (one of a live run's is not)
std::string lock_problem;  // why there is no lock, for the refusal at the first change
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
// The record of a dead run whose burner may still run: asked by this run
// before anything is downloaded, and left in the record (with the driver
// unbound) for as long as it runs unfinished.
bool dead_burner = false;
StateRecord dead;
bool record_failure_noted = false;

// The guard: a process of its own that reads the record from a pipe and,
// when the pipe ends without "done", finishes the run through the burner
// as far as the record says it got, and gives back what it lists. It is a
// fork of the tool from before the run, with the core in it.
pid_t guard_pid = -1;
bool guard_tried = false;
// The run's checked image, handed off before the download into memory
// that the tool and its guard share from the fork on (the record, over
// the pipe, says the rest).
struct GuardImage {
    uint32_t length;
    uint8_t bytes[FLASH_SIZE];
};
GuardImage *guard_image = nullptr;
// In the guard: the core's completion runs in this process, and an end of
// the process it asks for comes back here.
bool in_guard = false;
// The guard's word that it flashes again, for its flash's start; and where
// else than standard error it goes.
std::string guard_flash_line;
int guard_terminal = -1;
sigjmp_buf guard_exit;
std::string guard_exit_line;
int guard_pipe = -1;       // the tool's end
int guard_answer = -1;     // the guard's: started ("r"), then done ("d")
const char GUARD_DONE[] = "done";
// How long the tool waits for an answer of its guard (started, done): a
// guard that has not answered "done" by then (stopped, say) is ended, so
// that the lock it holds with the tool is the next run's.
const int GUARD_WAIT_MS = 5000;

void note(const std::string &line)
{
    if (!line.empty())
        notes += line + "\n";
}

[[noreturn]] void refuse(const std::string &line) { linux_finish(1, line.c_str()); }

// What the run holds, to the guard and into /run. Sent before each change
// it describes, so that a kill in between leaves something given back
// twice (which finds nothing to do) rather than not at all. False when the
// record could not be written: the change it describes must not be made.
bool publish(int *error = nullptr)
{
    if (in_guard)
        return true;  // the guard writes what is left once it is done
    held.pid = long(getpid());
    if (held.start == 0)
        held.start = process_start(held.pid);
    held.writes_flash = run_flashes || held.erase_sent;  // a flash erased by an earlier run is at stake too
    std::string text = state_text(held);
    if (guard_pipe >= 0)
        (void)!write(guard_pipe, text.c_str(), text.size() + 1);  // with its zero: one message
    int failed = record_ours ? state_write(host_root(), held) : 0;
    if (error != nullptr)
        *error = failed;
    return failed == 0;
}

// The refusal of a change that the record could not be made to describe.
std::string unwritten_record(int error, const char *what)
{
    return std::string("kelvaros: the state record /run/kelvaros.state cannot be written (") +
           std::strerror(error) + "): " + what;
}

// Before each bind of the i8042 driver: the controller's output drained,
// the keys the keyboard held let out and dropped.
void release_keyboard() { (void)linux_release_keyboard(); }

// "kelvaros: process 42 was killed while the burner ran: ...; given back
// by its guard: the EC's GPE 0x10 unmasked; ..."
std::string dead_run_words(const StateRecord &found)
{
    char pid[24];
    std::snprintf(pid, sizeof pid, "%ld", found.pid);
    if (found.left) {
        std::string words = state_phase_words(found);
        const char RAN[] = "while the burner ran, ";
        if (words.compare(0, sizeof RAN - 1, RAN) == 0)
            words.erase(0, sizeof RAN - 1);
        return std::string("kelvaros: process ") + pid + " left the burner running for a flash through it (" +
               words + ")";
    }
    return std::string("kelvaros: process ") + pid + " was killed " + state_phase_words(found);
}

std::string killed_line(const StateRecord &found, const char *given_by, const std::string &done,
                        const char *left)
{
    std::string line = dead_run_words(found);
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

// ---------------------------------------------------------------------------
// The guard's completion of a dead run
// ---------------------------------------------------------------------------

const char *const MODE_NAMES[] = {"flash", "backup", "compare", "information", "update"};
const uint8_t MODE_BITS[] = {MODE_FLASH, MODE_BACKUP, MODE_COMPARE, MODE_INFO, MODE_UPDATE};

std::string mode_name(uint8_t mode)
{
    for (size_t i = 0; i < sizeof MODE_BITS; ++i)
        if (MODE_BITS[i] == mode)
            return MODE_NAMES[i];
    return "";
}

uint8_t mode_bits(const std::string &name, bool writes)
{
    for (size_t i = 0; i < sizeof MODE_BITS; ++i)
        if (name == MODE_NAMES[i])
            return MODE_BITS[i];
    return writes ? MODE_FLASH : MODE_BACKUP;  // a record that does not say: as it says it writes
}

// How far the run got with the burner, from its record.
uint8_t stage_of(const StateRecord &r)
{
    if (r.phase == PHASE_BEFORE_DOWNLOAD)
        return STAGE_READY;
    if (r.phase == PHASE_FINISHED)
        return STAGE_FINISHED;
    if (!r.accepted)
        return STAGE_DOWNLOADING;
    return r.erase_sent ? STAGE_ERASING : STAGE_ACCEPTED;
}

RunHandOff hand_off_of(const StateRecord &r)
{
    RunHandOff run{};
    run.stage = stage_of(r);
    run.mode = mode_bits(r.mode, r.writes_flash);
    run.ctr_known = r.ctr >= 0 ? 1 : 0;
    run.ctr = uint8_t(r.ctr >= 0 ? r.ctr : 0);
    run.fw_name = r.fw_file.c_str();
    run.saved_name = r.saved.c_str();
    return run;
}

// The FW-File's name for a line: as the record holds it, or the words.
std::string fw_words(const StateRecord &r) { return r.fw_file.empty() ? "the FW-File" : r.fw_file; }

const uint8_t COMPLETE_FAILED = 0xFF;  // the core ended it: a flash that failed
// sigsetjmp's caller must not keep what changes after it in its own locals.
volatile uint8_t completion_outcome = COMPLETE_FAILED;

const char *volatile port_fault = nullptr;

void on_port_fault(int)
{
    port_fault = "a port access faulted: the ports were not granted after all";
    siglongjmp(guard_exit, 1);
}

// The core finishes what the record says the run got to, through the
// burner the run left (in this process: the guard has no screen of its
// own, its lines say what it did).
uint8_t complete_through_core(const StateRecord &found)
{
    RunHandOff run = hand_off_of(found);
    if (guard_image != nullptr && guard_image->length != 0 && guard_image->length <= FLASH_SIZE) {
        run.image = guard_image->bytes;
        run.image_length = guard_image->length;
    }
    linux_start(false, false);
    in_guard = true;
    completion_outcome = COMPLETE_FAILED;
    // A port access that faults (a sandbox that says the ports were
    // granted and grants nothing) ends the completion, not the guard: it
    // still has the driver to bind.
    struct sigaction mine {}, before;
    mine.sa_handler = on_port_fault;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGSEGV, &mine, &before);
    if (sigsetjmp(guard_exit, 1) == 0) {
        linux_port_access();  // the guard's own grant: a refusal comes back as a failure
        completion_outcome = kelvaros_complete(&run);
    }
    sigaction(SIGSEGV, &before, nullptr);
    in_guard = false;
    return completion_outcome;
}

// What the guard did, in words after "its guard ".
std::string completion_words(const StateRecord &found, uint8_t outcome, const std::string &cause)
{
    switch (outcome) {
    case COMPLETE_FLASHED:
        return "flashed " + fw_words(found) +
               " through the burner from its start and verified it, finished the burner and handed the "
               "controller back" +
               (found.saved.empty() ? "" : " (the old firmware is in " + found.saved + ")");
    case COMPLETE_FINISHED:
        return "finished the burner (nothing was written to the flash) and handed the controller back";
    case COMPLETE_GIVEN_BACK:
        return found.phase == PHASE_BURNER ? "found that the controller had not taken the burner code, and "
                                             "handed it back"
                                           : "handed the controller back";
    case COMPLETE_SILENT:
        return "could not finish the run: the burner does not answer" + (cause.empty() ? "" : " (" + cause + ")");
    default:
        return "could not finish the run: " + (cause.empty() ? std::string("the flash failed") : cause) +
               (found.saved.empty() ? "" : "; the old firmware is in " + found.saved);
    }
}

// The report line the dead run did not write: the guard's steps, its
// line, and how the run ended for the machine (0 once the image is in the
// flash, verified), marked as finished by the guard.
void guard_report(const StateRecord &found, uint8_t outcome, const std::string &line)
{
    if (!report_active())
        return;
    bool flashed = outcome == COMPLETE_FLASHED ||
                   (found.phase == PHASE_FINISHED && found.erase_sent && outcome == COMPLETE_GIVEN_BACK);
    report_note(line);
    report_finished_by("guard", found.saved);
    std::string error;
    (void)report_finish(flashed ? 0 : 1, error);
}

// The ports are the run's to work: the driver it took, or none there.
// A driver bound again for the question is the kernel's.
bool ports_of_the_run(const StateRecord &r) { return r.i8042_taken || !i8042_bound(host_root()); }

// The guard's own session and signals, and its word to the tool that it
// is there; the terminal, opened while it is still this session's.
int guard_begin(int ready)
{
    int terminal = open((host_root() + "/dev/tty").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // Its own session: killing the tool's process group, or hanging up its
    // terminal, leaves the guard. It ends by itself once the tool has.
    setsid();
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD)
            signal(sig, SIG_IGN);
    // From here on a kill of the tool's group cannot reach it: the tool
    // waits for this before it changes anything.
    (void)!write(ready, "r", 1);
    prctl(PR_SET_NAME, "kelvaros-guard", 0, 0, 0);
    (void)oom_protect_begin(host_root());  // the process that gives back outlives an OOM kill of the tool
    return terminal;
}

// What a dead run left, finished through the core where the ports were the
// run's: the outcome, and its cause where it failed.
uint8_t guard_complete(const StateRecord &found, int terminal, bool worked, std::string *cause)
{
    if (!worked)
        return COMPLETE_GIVEN_BACK;
    // Said as its flash begins (linux_hand_off): only a burner that
    // answered gets one.
    if (stage_of(found) == STAGE_ERASING) {
        guard_flash_line = dead_run_words(found) + "; its guard flashes " + fw_words(found) +
                           " again through the burner: do not switch the machine off";
        guard_terminal = terminal;
    }
    uint8_t outcome = complete_through_core(found);
    *cause = cause_take_line();
    if (cause->empty())
        *cause = port_fault != nullptr ? port_fault : guard_exit_line;
    return outcome;
}

// What the run had taken, given back, and the record kept only for what
// could not be. A burner left unfinished keeps the driver unbound and the
// record, for the next run to finish through it; otherwise the controller
// runs its own firmware now. The words of what was done.
std::string guard_give_back(StateRecord *record, uint8_t outcome, bool burner_left)
{
    if (record->phase == PHASE_BURNER && !burner_left)
        record->phase = outcome == COMPLETE_GIVEN_BACK ? PHASE_BEFORE_DOWNLOAD : PHASE_FINISHED;
    std::string done = state_give_back(host_root(), record, release_keyboard);
    if (record_ours) {
        if (record->i8042_taken || record->gpe >= 0 || burner_left)
            (void)state_write(host_root(), *record);
        else
            state_remove(host_root());
    }
    return done;
}

[[noreturn]] void guard_main(int from_tool, int ready)
{
    int terminal = guard_begin(ready);
    std::string last = last_message(from_tool);
    StateRecord record;
    if (last == GUARD_DONE || !state_parse(last, &record)) {
        // The tool's own hold of the lock lasts until it ends: this one
        // goes first, and the tool need not wait for this process's end.
        instance_lock_release();
        (void)!write(ready, "d", 1);
        _exit(0);
    }
    // The terminal is the tool's to give back too (its modes, the live
    // view's alternate screen).
    term_view_abandon(linux_live_view());  // the tool's view started after this process was made
    const StateRecord found = record;
    std::string cause;
    bool worked = found.phase != PHASE_BEFORE_DOWNLOAD || ports_of_the_run(found);
    uint8_t outcome = guard_complete(found, terminal, worked, &cause);
    bool burner_left = found.phase == PHASE_BURNER && (outcome == COMPLETE_SILENT || outcome == COMPLETE_FAILED);
    std::string done = guard_give_back(&record, outcome, burner_left);
    std::string line = dead_run_words(found);
    if (worked && found.phase == PHASE_BURNER)
        line += "; its guard " + completion_words(found, outcome, cause);
    if (!done.empty())
        line += "; given back by its guard: " + done;
    if (burner_left && record.i8042_taken)
        line += "; the i8042 driver stays unbound and the record is kept, for the next kelvaros run to finish "
                "through the burner";
    // Nothing was taken and the controller runs its own firmware: nothing
    // to tell but the report's line.
    if (!done.empty() || found.phase == PHASE_BURNER) {
        kernel_log(host_root(), line);
        tell(terminal, line);
    }
    guard_report(found, outcome, line);
    _exit(0);
}

// A byte from the guard within the bound: false when none came.
bool guard_answers(int from_guard, char *byte)
{
    pollfd answer{from_guard, POLLIN, 0};
    int ready;
    while ((ready = poll(&answer, 1, GUARD_WAIT_MS)) < 0 && errno == EINTR) {
    }
    return ready > 0 && read(from_guard, byte, 1) == 1;
}

void start_guard()
{
    if (guard_tried)
        return;
    guard_tried = true;
    int fds[2], ready[2] = {-1, -1};
    pid_t pid = -1;
    // Made before the fork, so that both have it: what the run hands off.
    void *shared = mmap(nullptr, sizeof(GuardImage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    guard_image = shared != MAP_FAILED ? static_cast<GuardImage *>(shared) : nullptr;
    std::fflush(nullptr);  // nothing of the tool's stdio written twice
    // The guard leaves by _exit only: what the tool's stdio still holds is
    // not written twice.
    if (pipe2(fds, O_CLOEXEC) == 0 && pipe2(ready, O_CLOEXEC) == 0) {
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            close(ready[0]);
            guard_main(fds[0], ready[1]);
        }
        close(fds[0]);
        close(ready[1]);
        if (pid < 0)
            close(fds[1]);
    }
    if (pid > 0) {
        // Until it is in its own session, within a bound.
        char byte;
        if (!guard_answers(ready[0], &byte))
            note("kelvaros: the guard process did not report itself started");
        guard_answer = ready[0];
    } else if (ready[0] >= 0) {
        close(ready[0]);
    }
    if (pid < 0) {
        note(std::string("kelvaros: no guard process (") + std::strerror(errno) +
             "): had this run been killed, the next run would have given back what it took");
        return;
    }
    guard_pid = pid;
    guard_pipe = fds[1];
    held.guard = long(pid);
    held.guard_start = process_start(long(pid));
}

// Nothing is left to give back: the guard lets go of the lock and says so,
// so that the next run finds it free once the tool has ended. Its answer
// is waited for within a bound: a guard that does not give it (stopped,
// say) is ended.
void end_guard()
{
    if (guard_pipe < 0)
        return;
    (void)!write(guard_pipe, GUARD_DONE, sizeof GUARD_DONE);
    close(guard_pipe);
    guard_pipe = -1;
    char byte = 0;
    if (!guard_answers(guard_answer, &byte) || byte != 'd') {
        kill(guard_pid, SIGKILL);
        while (waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        char line[160];
        std::snprintf(line, sizeof line,
                      "kelvaros: the guard process %ld did not answer within %d s of the run's end "
                      "(stopped?): it was ended",
                      long(guard_pid), GUARD_WAIT_MS / 1000);
        note(line);
    } else {
        (void)waitpid(guard_pid, nullptr, WNOHANG);  // else reaped once the tool has ended
    }
    close(guard_answer);
    guard_answer = -1;
    guard_pid = -1;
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
    // Only a GPE that this run masks is recorded: one that someone else
    // masked before stays masked after any end of the run, a kill too.
    char which[24];
    std::snprintf(which, sizeof which, "0x%02X", unsigned(ec_gpe));
    int error = 0;
    if (gpe_state(host_root(), ec_gpe) == GPE_UNMASKED) {
        held.gpe = ec_gpe;
        if (!publish(&error)) {
            held.gpe = -1;
            note(unwritten_record(error, "the EC's GPE ") + which + " was not masked");
            return;
        }
    }
    std::string failed = gpe_quiesce(host_root(), ec_gpe, &gpe);
    if (!gpe.masked_by_us && held.gpe >= 0) {
        held.gpe = -1;  // masked by someone else meanwhile, or not at all: not the run's to give back
        publish();
    }
    if (!failed.empty()) {
        note(failed);
        return;
    }
    if (!gpe.masked_by_us) {
        note(std::string("kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE ") + which +
             " was masked already before the run, and stays so");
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
    int error = 0;
    if (!publish(&error)) {
        i8042 = I8042_ABSENT;  // still the kernel's: nothing to give back
        held.i8042_taken = false;
        refuse(unwritten_record(error, "the keyboard controller is not taken from the kernel's i8042 driver"));
    }
    std::string failed = i8042_unbind(host_root());
    if (!failed.empty()) {
        i8042 = I8042_ABSENT;
        held.i8042_taken = false;
        publish();
        refuse(failed);
    }
    i8042 = I8042_TAKEN;
    term_view_repaint_for(KERNEL_MESSAGES_MS);
}

// A record left by a run that died: what it still holds is given back
// first, not taken for someone else's choice. Its owner must be dead: a
// process of that pid and start time that still runs (the lock broken, a
// run in another namespace) refuses this run. An i8042 driver that stays
// unbound (the burner may still run, or the kernel would not bind it)
// becomes this run's, bound again at this run's end like its own.
void give_back_dead_run()
{
    StateRecord found;
    if (!state_read(host_root(), &found)) {
        record_ours = true;
        state_remove(host_root());  // none, or no record: nothing to act on
        return;
    }
    std::string alive = state_owner_alive(found);
    if (!alive.empty())
        refuse("kelvaros: another kelvaros is running (" + alive +
               ", named in /run/kelvaros.state); wait for it to end");
    record_ours = true;
    StateRecord record = found;
    std::string done = state_give_back(host_root(), &record, release_keyboard);
    bool adopt = record.i8042_taken && !i8042_bound(host_root());
    // Its burner may still run: this run asks it before anything else,
    // and downloads nothing into it.
    dead_burner = found.phase == PHASE_BURNER;
    if (dead_burner) {
        dead = record;
        held.phase = PHASE_BURNER;
        held.accepted = found.accepted;
        held.erase_sent = found.erase_sent;
        held.ctr = found.ctr;
        held.mode = found.mode;
        held.fw_file = found.fw_file;
        held.saved = found.saved;
    }
    if (adopt) {
        i8042 = I8042_TAKEN;
        held.i8042_taken = true;
    }
    if (adopt || dead_burner)
        publish();
    else
        state_remove(host_root());
    if (done.empty() && !adopt && !dead_burner)
        return;
    const char *left = nullptr;
    if (dead_burner)
        left = to_controller ? "this run asks that burner first, and downloads nothing into it"
                             : "the record is kept for a run that finishes through the burner (kelvaros FW-File)";
    else if (adopt)
        left = "the i8042 driver it left unbound is bound again at the end of this run";
    std::string line = killed_line(found, "now", done, left);
    kernel_log(host_root(), line);
    note(line);
}

// The FW-File as a path that any directory reaches.
std::string absolute_name(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return "";
    char resolved[PATH_MAX];
    if (realpath(name, resolved) != nullptr)
        return resolved;
    char cwd[PATH_MAX];
    if (name[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr)
        return name;
    return std::string(cwd) + "/" + name;
}

bool burner_resumed = false;  // this run went on through the dead run's burner

}  // namespace

void linux_set_run(bool flash, bool accept_risk, bool controller)
{
    run_flashes = flash;
    risk_accepted = accept_risk;
    to_controller = controller;
}

void linux_start_guard()
{
    if (record_ours && to_controller)
        start_guard();
}

bool linux_in_guard() { return in_guard; }

void linux_guard_ends(const char *line)
{
    guard_exit_line = line != nullptr ? line : "";
    siglongjmp(guard_exit, 1);
}

void linux_hand_off(const RunHandOff *run)
{
    if (in_guard) {
        // The guard's own flash is at its first erase: said now, so that
        // only a burner that answered gets the word.
        if (run->stage == STAGE_ERASING && !guard_flash_line.empty()) {
            kernel_log(host_root(), guard_flash_line);
            tell(guard_terminal, guard_flash_line);
            guard_flash_line.clear();
        }
        return;
    }
    if (run->stage == STAGE_READY && guard_image != nullptr) {
        uint32_t length = run->image_length <= FLASH_SIZE && !far_is_null(run->image) ? run->image_length : 0;
        if (length != 0)
            std::memcpy(guard_image->bytes, run->image, length);
        guard_image->length = length;
    }
    held.ctr = run->ctr_known != 0 ? int(run->ctr) : -1;
    held.mode = mode_name(run->mode);
    held.fw_file = absolute_name(run->fw_name);
    held.saved = run->saved_name != nullptr ? run->saved_name : "";
    held.accepted = run->stage >= STAGE_ACCEPTED;
    held.erase_sent = held.erase_sent || run->stage >= STAGE_ERASING;
    int error = 0;
    // The guard has it from the pipe already: a record on the disk that
    // cannot be written only matters to a next run after both are gone.
    if (!publish(&error) && !record_failure_noted) {
        record_failure_noted = true;
        note(unwritten_record(error, "the run went on (its guard knows how far it got)"));
    }
}

bool linux_burner_left(RunHandOff *left)
{
    if (!dead_burner)
        return false;
    *left = hand_off_of(dead);
    left->fw_name = dead.fw_file.c_str();
    left->saved_name = dead.saved.c_str();
    return true;
}

void linux_burner_gone()
{
    dead_burner = false;
    held.phase = PHASE_BEFORE_DOWNLOAD;
    held.accepted = held.erase_sent = false;
    held.ctr = -1;
    held.mode = held.fw_file = held.saved = "";
    publish();
    note("kelvaros: no burner of the interrupted run answers (the controller did not take its download, "
         "or was restarted since): this run goes on as one of its own");
}

void linux_check_instance()
{
    std::string detail;
    LockResult lock = instance_lock(host_root(), &detail);
    if (lock == LOCK_BUSY)
        refuse("kelvaros: another kelvaros is running (" + detail + "); wait for it to end");
    // Without the lock (/run read-only, say) an /I run goes on, touching
    // nothing; any other is refused at its first change, after the checks
    // that name a plainer cause (an ordinary user gets the ports' refusal).
    locked = lock == LOCK_TAKEN;
    if (!locked)
        lock_problem = detail;
    if (locked)
        give_back_dead_run();
}

void linux_before_change()
{
    if (checked || in_guard)
        return;  // the guard works what the run had taken already
    checked = true;
    // The instance was checked by main, before the run.
    check_power();
    check_ec_driver();
    linux_port_access();
    if (!record_ours)
        refuse("kelvaros: no instance lock (" + lock_problem +
               "): a second run could not be kept out, so this one does not start");
    // The record must be there before anything is taken: without it a kill
    // would leave the keyboard to a restart.
    int error = 0;
    if (!publish(&error))
        refuse(unwritten_record(error, "nothing is taken without it, so the run does not start"));
    // Started by main before the images were loaded; here only if it was not.
    if (!guard_tried) {
        start_guard();
        if (!publish(&error))
            refuse(unwritten_record(error, "nothing is taken without it, so the run does not start"));
    }
    if (i8042 != I8042_UNSEEN)
        return;  // left unbound by a run that died: already this run's
    if (i8042_bound(host_root()))
        unbind_or_refuse();
    else
        i8042 = I8042_ABSENT;
}

void linux_before_port(uint16_t port)
{
    if (in_guard)
        return;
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
    // The operator may answer on the keyboard this controller serves; not
    // while a burner runs there, whose firmware serves no keyboard.
    if (i8042 != I8042_TAKEN || held.phase == PHASE_BURNER)
        return;
    std::string failed = i8042_bind_twice(host_root(), release_keyboard);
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
    burner_resumed = dead_burner;  // no download: the burner phase of a dead run's burner
    held.phase = PHASE_BURNER;
    int error = 0;
    if (!publish(&error)) {
        held.phase = PHASE_BEFORE_DOWNLOAD;
        linux_stop_run(unwritten_record(error, "the burner download is not started"));
    }
    run_signals_hold();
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
    // A dead run's burner that still runs unfinished stays for a run that
    // flashes through it: the driver unbound, the record kept.
    bool burner_kept = dead_burner && held.phase == PHASE_BURNER;
    if (i8042 == I8042_TAKEN && !burner_kept) {
        std::string failed = i8042_bind_twice(host_root(), release_keyboard);
        if (failed.empty())
            held.i8042_taken = false;
        else
            note(failed + "; the record is kept, and the next kelvaros run tries again");
    }
    i8042 = I8042_ABSENT;
    std::string unmask = gpe_restore(host_root(), &gpe);
    if (unmask.empty())
        held.gpe = -1;
    note(unmask);
    if (ec_taken && !ec_noted)
        note("kelvaros: the ACPI EC driver's ports taken by --accept-risk");
    ec_noted = true;
    // What could not be given back stays in the record (its owner dead once
    // this process has ended), for the next run; a burner this run did not
    // go on with stays under the dead run's own record.
    if (record_ours && burner_kept && !burner_resumed) {
        dead.i8042_taken = held.i8042_taken;
        (void)state_write(host_root(), dead);
    } else if (record_ours && (held.i8042_taken || held.gpe >= 0 || burner_kept)) {
        held.left = burner_kept;
        (void)publish();
    } else if (record_ours) {
        state_remove(host_root());
    }
    end_guard();
}

const std::string &linux_notes() { return notes; }
