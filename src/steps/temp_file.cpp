// Files that get their names only when whole: a backup and an update's
// saved copy are written under a temporary name beside their place and
// renamed once complete, so that no name ever holds a partial copy (a run
// killed half way leaves at most a temporary file, never something an
// operator could flash back as the old firmware).
#include "files.h"

namespace {

// 8.3 names, for DOS: KELVAROS.$00 .. KELVAROS.$FF.
const char TEMP_BASE[] = "KELVAROS.$";
const char HEX_DIGITS[] = "0123456789ABCDEF";
const unsigned TEMP_NAMES = 0x100;

}  // namespace

FileHandle temp_create(const char *place, const char *like, char *name, size_t size,
                       const char **cause)
{
    size_t dir = 0;  // the directory part ends after the last separator
    for (size_t i = 0; place[i] != '\0'; ++i)
        if (place[i] == '/' || place[i] == '\\' || place[i] == ':')
            dir = i + 1;
    const size_t base = sizeof TEMP_BASE - 1;
    name[0] = '\0';
    if (dir + base + 3 > size) {
        *cause = "its name is too long";
        return nullptr;
    }
    for (size_t i = 0; i < dir; ++i)
        name[i] = place[i];
    for (size_t i = 0; i < base; ++i)
        name[dir + i] = TEMP_BASE[i];
    name[dir + base + 2] = '\0';
    for (unsigned n = 0; n < TEMP_NAMES; ++n) {
        name[dir + base] = HEX_DIGITS[n >> 4];
        name[dir + base + 1] = HEX_DIGITS[n & 0xF];
        FileHandle file = file_create_new(name, like, cause);
        if (file != nullptr)
            return file;
        // A name that is taken (a file, a directory, a link) is passed
        // over; any other refusal (a full or read-only directory, a
        // write-protected disk) would meet every name alike.
        if (*cause != nullptr) {
            name[0] = '\0';
            return nullptr;
        }
    }
    *cause = "KELVAROS.$00 to KELVAROS.$FF are all taken";
    name[0] = '\0';
    return nullptr;
}
