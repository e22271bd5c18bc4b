// What the pieces of the real-mode runtime tell each other, and what a
// program built on it provides.
#ifndef KELVAROS_DOS_RUNTIME_H
#define KELVAROS_DOS_RUNTIME_H

#include "../platform.h"

// Each .COM program built on the runtime defines these two: its name
// (argv[0], as DOS gives a program no name of its own) and its entry.
extern const char DOS_PROGRAM_NAME[];
int16_t dos_program(int argc, char **argv);

// Called once by the start-up, before the program's entry.
void console_start(void);
// Puts on the screen what the console still holds back (a running
// counter's last digits): before the program waits or ends.
void console_flush(void);

// Writes out what the open streams still buffer and closes them, as the
// end of a C program does; process_exit calls it.
void files_close_all(void);

#endif
