// --report FILE: one JSON object per run on one line, appended in a single
// write so that many runs and machines can share one file. It is built
// beside the plain view from what the run showed on its screen (the step
// lines, their results and when they appeared), shared by kelvaros on
// Linux and by kelvaros-sim. Hosted code: not part of the core.
#ifndef KELVAROS_RUN_REPORT_H
#define KELVAROS_RUN_REPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console_model.h"

// Opens the report file for appending, before the run: never through a
// link of that name, only a plain file, and only one that this user owns
// (or makes now), since the tool runs as root and a file planted in a
// shared directory must not turn the report into a write anywhere. False
// with the reason in error (a line for standard error).
bool report_open(const std::string &path, std::string &error);
bool report_active();

// What the report needs of the run beyond the screen.
struct ReportRun {
    std::string program;                 // "kelvaros" or "kelvaros-sim"
    std::vector<std::string> arguments;  // the tool's own, its name left out
    std::string dir;  // the directory FW-File is named from, "" the current one
};

// From here on the screen is watched: clock gives the time in microseconds
// (the simulated PC's own clock there).
void report_watch(const ConsoleModel *model, std::function<uint64_t()> clock_us, const ReportRun &run);

// As the screen changes (at each port access): a new step line starts its
// step, and ends the one before.
void report_look();

// A line the backend said besides the screen (battery, the ACPI EC driver,
// a refusal); several lines at once are split.
void report_note(const std::string &text);

// The line of a run that another process finished after its own died (the
// Linux tool's guard): "finished_by" names it; saved, when not empty, is
// the update's whole copy of the old flash that the run had made.
void report_finished_by(const std::string &who, const std::string &saved);

// The one line, written in one append; false with the reason in error (a
// line for standard error that also says how the run itself ended). Also
// for a run that failed or was ended by a signal; once per run.
bool report_finish(int exit_status, std::string &error);

// The exit status of a run whose output could not be written (standard
// output or error, or the --report line on a full disk): the run ended as
// its screen says, but a log or a fleet that judges hosts by their lines
// would find nothing of it. In place of 0 only: a run that failed says so
// by its own status already. The same for kelvaros and kelvaros-sim.
const int EXIT_OUTPUT_LOST = 4;
int report_status(int exit_status, bool written);

// The line itself: a JSON object, no line feed.
std::string report_line(int exit_status);

#endif
