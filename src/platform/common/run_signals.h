// The signals that end a run (every one whose default ends or stops the
// process and that a handler can take: SIGINT, SIGTERM, SIGHUP, SIGTSTP,
// SIGUSR1, SIGALRM, the real-time ones, ...), shared by kelvaros on Linux
// and kelvaros-sim. The handler only records; the backend looks at the
// record at its next platform call, where it can end the run cleanly.
// SIGPIPE is ignored for the whole run: a closed pipe only loses output.
#ifndef KELVAROS_RUN_SIGNALS_H
#define KELVAROS_RUN_SIGNALS_H

#include <cstdint>

#include "console_model.h"

void run_signals_install();

// The run's mode (MODE_* of switches.h), for the held-signal notice.
void run_signals_set_mode(uint8_t mode);

// From the burner download to the end of the run a signal is held back,
// SIGTSTP among them (SIGTTIN and SIGTTOU are ignored): stopping then would
// leave the controller without firmware. A held signal is shown and then
// dropped: the run ends with its own exit status.
void run_signals_hold();
bool run_signals_holding();

// A signal that arrived while not held, once: the run must end now. 0: none.
int run_signals_take_end();

// True once for every held signal not yet reported.
bool run_signals_take_held();

// The notice's text, which says what the run is doing.
const char *run_signals_notice();

// The row-24 notice for a held signal, written into the screen model
// without moving its cursor or changing its current attribute.
void run_signals_show_notice(ConsoleModel &model);

// Ends the process by sig's default action.
[[noreturn]] void run_signals_die(int sig);

#endif
