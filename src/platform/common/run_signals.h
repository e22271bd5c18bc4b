// The four signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT), shared
// by kelvaros on Linux and kelvaros-sim. The handler only records; the
// backend looks at the record at its next platform call, where it can end
// the run cleanly.
#ifndef KELVAROS_RUN_SIGNALS_H
#define KELVAROS_RUN_SIGNALS_H

#include "console_model.h"

void run_signals_install();

// From the burner download to the end of the run a signal is held back:
// stopping then would leave the controller without firmware.
void run_signals_hold();
bool run_signals_holding();

// A signal that arrived while not held, once: the run must end now. 0: none.
int run_signals_take_end();

// True once for every held signal not yet reported.
bool run_signals_take_held();

// The row-24 notice for a held signal, written into the screen model
// without moving its cursor or changing its current attribute.
void run_signals_show_notice(ConsoleModel &model);

// At the very end of the run: a held signal now takes its default action.
void run_signals_act();

// Ends the process by sig's default action.
[[noreturn]] void run_signals_die(int sig);

#endif
