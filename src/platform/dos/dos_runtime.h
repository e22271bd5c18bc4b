// What the pieces of the real-mode runtime tell each other, and what a
// program built on it provides.
#ifndef KELVAROS_DOS_RUNTIME_H
#define KELVAROS_DOS_RUNTIME_H

#include "../../seam/platform.h"

// Each .COM program built on the runtime defines these two: its name
// (argv[0], as DOS gives a program no name of its own) and its entry.
extern const char DOS_PROGRAM_NAME[];
int16_t dos_program(int argc, char **argv);

// Called once by the start-up, before the program's entry.
void console_start(void);
// Sets the adapter's 80 x 25 text mode when the screen is in another: a
// program that draws a full screen calls it first. (The test helpers run
// before and after the tool must leave the mode alone.)
void console_text_mode(void);

// Whether the standard output is the console: otherwise its texts are shown
// on the screen as well.
bool stdout_is_console(void);
// Puts on the screen what the console still holds back (a running
// counter's last digits): before the program waits or ends.
void console_flush(void);

// Writes out what the open streams still buffer and closes them, as the
// end of a C program does; process_exit calls it.
void files_close_all(void);

#endif
