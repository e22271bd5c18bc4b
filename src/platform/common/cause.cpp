// Failure causes: the last thing that went wrong, and the line that a
// failure exit makes of it.
#include "cause.h"

#include <cstdarg>
#include <cstring>

#include "../../seam/platform.h"
#include "textfmt.h"

namespace {

const size_t CAUSE_MAX = 200;  // one line of standard error, whatever a note holds

std::string note;     // the last thing that went wrong
std::string reported; // the failure exit's line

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
