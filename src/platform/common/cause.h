// The cause of a failure exit, kept for one line on standard error: shared
// by kelvaros and kelvaros-sim, which implement the platform's cause_note
// and cause_report through it. Hosted code: not part of the core.
#ifndef KELVAROS_CAUSE_H
#define KELVAROS_CAUSE_H

#include <functional>
#include <string>

// The system's words for a file that would not open (errno at the time),
// kept as the cause.
void cause_note_file(const char *name, int error);

// The line a failure exit reported ("" when none), and everything kept
// forgotten: a backend takes it once its screen is given back.
std::string cause_take_line();

// What cause_report_burner adds to the system's reason, in the backend's
// words: where the burner code is read from, and where a sample lies.
void cause_set_burner_hint(const std::string &hint);

// Where the sample KELVAROS.B02 that make install puts beside the running
// program lies (PREFIX/share/kelvaros, PREFIX/bin being the program's
// directory), or "" when there is none.
std::string cause_installed_sample(const char *name);

// The core's notices (cause_notice): each goes to sink as it is made, or,
// without one, is kept until taken (the tests' runs in-process).
void cause_set_notice_sink(std::function<void(const std::string &)> sink);
std::string cause_take_notices();

#endif
