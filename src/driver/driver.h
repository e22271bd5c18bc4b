// Run driver: command line and files, the run sequence, failure exits.
#ifndef KELVAROS_DRIVER_H
#define KELVAROS_DRIVER_H

#include "../maps/switches.h"
#include "../seam/platform.h"
#include "../steps/files.h"

// Low byte: the mode byte; high byte: the backup size in KB (1..64). The
// mode byte's layout is the command line's own (cmdline.cpp); the rest of
// the driver asks it through these.
typedef uint16_t RunOptions;

uint8_t run_mode(RunOptions options);  // the run it selects: one of MODE_* (switches.h)
bool option_confirm(RunOptions options);   // ask before flashing
bool option_checksum(RunOptions options);  // the image's byte sum must be zero
uint8_t option_backup_kb(RunOptions options);

// Failure codes of fail_exit
const uint8_t FAIL_USAGE = 0;
const uint8_t FAIL_BURNER_OPEN = 1;
const uint8_t FAIL_IMAGE_OPEN = 2;
const uint8_t FAIL_NOT_A_FILE = 3;  // the FW-File names a device or a wildcard
const uint8_t FAIL_GENERAL = 255;

// Set by parse_command_line: 1 unless /C turned the burner file's checks
// off (in every mode, also where /C leaves the byte-sum bit alone).
extern uint8_t burner_checks;

RunOptions parse_command_line(int argc, char **argv);
// The FW-File's name and what it is when it is no file, for the failure
// text of FAIL_NOT_A_FILE.
extern const char *refused_name;
extern FileNameKind refused_kind;
// The FW-File as the command line names it ("" before it is known).
extern const char *fw_file_name;
// A backup is written under a temporary name: close_files gives it its
// place (replacing the old file, or naming the new one; -1 when that
// fails), and abandon_backup, for a run that does not complete, closes and
// removes it, leaving an old file as it was and no new one. A device or a
// FIFO is written as it is.
int16_t close_files(void);
void abandon_backup(void);
[[noreturn]] void fail_exit(uint8_t code);
// The answer to a Y/N question, read from the keys: true for Y; shown is
// the letter to echo (the key itself, or N for the other ways of No).
bool answer_yes(char *shown);
void show_success(void);

#endif
