// The cause of a failure exit, kept for one line on standard error: shared
// by kelvaros and kelvaros-sim, which implement the platform's cause_note
// and cause_report through it. Hosted code: not part of the core.
#ifndef KELVAROS_CAUSE_H
#define KELVAROS_CAUSE_H

#include <string>

// The system's words for a file that would not open (errno at the time),
// kept as the cause.
void cause_note_file(const char *name, int error);

// The line a failure exit reported ("" when none), and everything kept
// forgotten: a backend takes it once its screen is given back.
std::string cause_take_line();

#endif
