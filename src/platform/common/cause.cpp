// Failure causes: the last thing that went wrong, and the line that a
// failure exit makes of it; and the notices of a run that goes on.
#include "cause.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "../../seam/platform.h"
#include "textfmt.h"

namespace {

const size_t CAUSE_MAX = 200;  // one line of standard error, whatever a note holds

std::string note;     // the last thing that went wrong
std::string reported; // the failure exit's line
std::string burner_hint;
std::function<void(const std::string &)> notice_sink;
std::string notices;  // kept while there is no sink, one a line

}  // namespace

void cause_note(const char *format, ...)
{
    char text[CAUSE_MAX];
    va_list args;
    va_start(args, format);
    fmt_vbuffer(text, sizeof text, format, args);
    va_end(args);
    note = text;
}

void cause_report(const char *what)
{
    if (what == nullptr)
        reported = note;
    else if (note.empty())
        reported = what;
    else
        reported = std::string(what) + ": " + note;
}

void cause_report_burner(void) { reported = note + burner_hint; }

void cause_notice(const char *format, ...)
{
    char text[CAUSE_MAX];
    va_list args;
    va_start(args, format);
    fmt_vbuffer(text, sizeof text, format, args);
    va_end(args);
    if (notice_sink)
        notice_sink(text);
    else
        notices += std::string(text) + "\n";
}

void cause_note_file(const char *name, int error)
{
    note = std::string(name) + ": " + std::strerror(error);
}

std::string cause_take_line()
{
    std::string line;
    line.swap(reported);
    note.clear();
    return line;
}

void cause_set_burner_hint(const std::string &hint) { burner_hint = hint; }

std::string cause_installed_sample(const char *name)
{
    char exe[PATH_MAX];
    if (realpath("/proc/self/exe", exe) == nullptr)
        return "";
    std::string prefix(exe);
    for (int up = 0; up < 2; ++up) {  // the program's file, then its bin directory
        size_t slash = prefix.rfind('/');
        if (slash == std::string::npos)
            return "";
        prefix.resize(slash);
    }
    std::string sample = prefix + "/share/kelvaros/" + name;
    return access(sample.c_str(), R_OK) == 0 ? sample : "";
}

void cause_set_notice_sink(std::function<void(const std::string &)> sink) { notice_sink = std::move(sink); }

std::string cause_take_notices()
{
    std::string taken;
    taken.swap(notices);
    return taken;
}
