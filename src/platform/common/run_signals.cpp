// Signal holding around the flash.
#include "run_signals.h"

#include "../../maps/switches.h"
#include "term_view.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Every signal whose default ends or stops the process and that a handler
// can take: before the download each ends the run cleanly, from it on each
// is held. Ctrl-Z among them: a run stopped halfway would leave the
// controller masked (and on Linux the keyboard without its driver). Having
// a handler from the start also keeps ncurses from taking SIGTSTP over.
const int RUN_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGTSTP, SIGUSR1,   SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU,
                           SIGXFSZ};
// Signals the kernel raises for a fault of the process itself. Only one
// that another process sent is taken like the rest; after a real fault the
// instruction cannot go on, so the earlier action is put back and the
// fault ends the process (what the tool had taken is given back by its
// guard on Linux).
const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
const int FAULT_COUNT = sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0];
struct sigaction fault_before[FAULT_COUNT];

// What the run does to the controller's flash, by its mode: a flash or an
// update (which may flash), a backup, a compare (/I never reaches the
// burner, so it never holds a signal).
const char *held_notice(uint8_t mode)
{
    if (mode == MODE_BACKUP)
        return "Interrupt ignored while the controller's flash is being backed up";
    if (mode == MODE_COMPARE || mode == MODE_INFO)
        return "Interrupt ignored while the controller's flash is being compared";
    return "Interrupt ignored while the controller is being flashed";
}
const int NOTICE_ROW = 24;
const int NOTICE_COL = 10;    // under the closing message
const uint8_t NOTICE_ATTR = 0x0C;  // light red on black

volatile sig_atomic_t holding = 0;
volatile sig_atomic_t end_signal = 0;
volatile sig_atomic_t held_unreported = 0;
uint8_t run_mode_held = MODE_FLASH;

void on_signal(int sig)
{
    if (holding) {
        held_unreported = 1;
    } else if (end_signal == 0) {
        end_signal = sig;
    }
}

void on_fault_signal(int sig, siginfo_t *info, void *)
{
    // si_code <= 0: sent by kill, tgkill, sigqueue or raise.
    if (info->si_code <= 0) {
        on_signal(sig);
        return;
    }
    for (int i = 0; i < FAULT_COUNT; ++i)
        if (FAULT_SIGNALS[i] == sig)
            sigaction(sig, &fault_before[i], nullptr);
}

void set_action(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a key wait or a delay must come back to look at it.
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void run_signals_install()
{
    for (int sig : RUN_SIGNALS)
        set_action(sig, on_signal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        set_action(sig, on_signal);
    // Once: a second call would keep this handler as the earlier action.
    static bool faults_taken = false;
    for (int i = 0; i < FAULT_COUNT && !faults_taken; ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fault_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO;
        sigaction(FAULT_SIGNALS[i], &sa, &fault_before[i]);
    }
    faults_taken = true;
    // A reader that went away (| head, a tee ended by Ctrl-C) only loses
    // the output: the run goes on and ends with its own status.
    set_action(SIGPIPE, SIG_IGN);
}

void run_signals_set_mode(uint8_t mode) { run_mode_held = mode; }

void run_signals_hold()
{
    holding = 1;
    // A run in the background must not be stopped either: it still writes
    // its screen and gives the terminal back.
    set_action(SIGTTIN, SIG_IGN);
    set_action(SIGTTOU, SIG_IGN);
    // One that came just before the download began can no longer end the
    // run either: it is held like the rest.
    if (end_signal != 0) {
        held_unreported = 1;
        end_signal = 0;
    }
}
bool run_signals_holding() { return holding != 0; }

int run_signals_take_end()
{
    return holding ? 0 : int(end_signal);
}

bool run_signals_take_held()
{
    if (!held_unreported)
        return false;
    held_unreported = 0;
    return true;
}

const char *run_signals_notice() { return held_notice(run_mode_held); }

void run_signals_show_notice(ConsoleModel &model)
{
    int col = model.col(), row = model.row();
    uint8_t attr = model.attr();
    model.go_to(NOTICE_COL, NOTICE_ROW);
    model.set_attr(NOTICE_ATTR);
    for (const char *p = run_signals_notice(); *p != '\0'; ++p)
        model.con_put(uint8_t(*p));
    model.set_attr(attr);
    model.go_to(col, row);
}

void run_signals_die(int sig)
{
    term_input_restore();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // SIGQUIT's default may be a core dump that is switched off; still end.
    std::_Exit(128 + sig);
}
