// The tool's switches and the runs they select: one table that the parser,
// the help texts of the hosted tools and their docs check all read, and that
// a test holds the DOS usage text (fail.cpp) against. A new switch is one
// row of SWITCHES (cmdline.cpp) with its effect, and its line in the usage
// text.
#ifndef KELVAROS_SWITCHES_H
#define KELVAROS_SWITCHES_H

#include <cstddef>
#include <cstdint>

// The runs, as the switches select them and the driver tells them apart
// (run_mode). Bits, so that a switch's row can name the runs it acts in.
const uint8_t MODE_FLASH = 0x01;
const uint8_t MODE_BACKUP = 0x02;
const uint8_t MODE_COMPARE = 0x04;
const uint8_t MODE_INFO = 0x08;
const uint8_t MODE_UPDATE = 0x10;

struct SwitchRow {
    char letter;        // upper case; either case is taken
    const char *value;  // what follows the letter in the help ("nn"), or ""
    uint8_t selects;    // the run it selects (0: it selects none)
    uint8_t runs;       // the runs in which it changes anything
    const char *help;   // its line in the help texts
    // Its effect on the option word (RunOptions); text is the switch after
    // its letter, up to the next '/'.
    uint16_t (*apply)(uint16_t options, const char *text);
};

extern const SwitchRow SWITCHES[];
extern const size_t SWITCH_COUNT;

// The row of a letter, either case; null when there is none.
const SwitchRow *switch_row(char letter);

// A '/' inside a switch argument starts the next switch, as DOS users glue
// them (/V/B is /V /B). The next switch of an argument from *at on: its
// letter and the text after it (up to the next '/'), false at the end.
// An argument that does not begin with '/' holds none.
bool switch_next(const char **at, char *letter, const char **text);

// The run that the switches of a command line select (the last selecting
// switch wins, as in the parser), or MODE_FLASH when none does. Unknown
// switches are passed over: the parser refuses them.
uint8_t switches_run(int argc, char **argv);

// The FW-File operands: how many, the one used (the last) and the one
// before it (null when there is one or none).
int fw_operands(int argc, char **argv, const char **used, const char **passed_over);

#endif
