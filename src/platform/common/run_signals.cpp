// Signal holding around the flash.
#include "run_signals.h"

#include "term_view.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Ctrl-Z among them: a run stopped halfway would leave the controller
// masked (and on Linux the keyboard without its driver). Having a handler
// from the start also keeps ncurses from taking SIGTSTP over.
const int RUN_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

const char *const HELD_NOTICE = "Interrupt ignored while the controller is being flashed";
const int NOTICE_ROW = 24;
const int NOTICE_COL = 10;    // under the closing message
const uint8_t NOTICE_ATTR = 0x0C;  // light red on black

volatile sig_atomic_t holding = 0;
volatile sig_atomic_t end_signal = 0;
volatile sig_atomic_t held_unreported = 0;

void on_signal(int sig)
{
    if (holding) {
        held_unreported = 1;
    } else if (end_signal == 0) {
        end_signal = sig;
    }
}

}  // namespace

void run_signals_install()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a key wait or a delay must come back to look at it.
    sa.sa_flags = 0;
    for (int sig : RUN_SIGNALS)
        sigaction(sig, &sa, nullptr);
}

void run_signals_hold()
{
    holding = 1;
    // A run in the background must not be stopped either: it still writes
    // its screen and gives the terminal back.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTTIN, &sa, nullptr);
    sigaction(SIGTTOU, &sa, nullptr);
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

void run_signals_show_notice(ConsoleModel &model)
{
    int col = model.col(), row = model.row();
    uint8_t attr = model.attr();
    model.go_to(NOTICE_COL, NOTICE_ROW);
    model.set_attr(NOTICE_ATTR);
    for (const char *p = HELD_NOTICE; *p != '\0'; ++p)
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
