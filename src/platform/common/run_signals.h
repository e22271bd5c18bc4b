// The five signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGTSTP, which stops the process only once the run has ended), shared
// by kelvaros on Linux and kelvaros-sim. The handler only records; the
// backend looks at the record at its next platform call, where it can end
// the run cleanly.
#ifndef KELVAROS_RUN_SIGNALS_H
#define KELVAROS_RUN_SIGNALS_H

#include "console_model.h"

void run_signals_install();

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

// The row-24 notice for a held signal, written into the screen model
// without moving its cursor or changing its current attribute.
void run_signals_show_notice(ConsoleModel &model);

// Ends the process by sig's default action.
[[noreturn]] void run_signals_die(int sig);

#endif
