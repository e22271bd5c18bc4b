// Run driver: command line and files, the run sequence, failure exits.
#ifndef KELVAROS_DRIVER_H
#define KELVAROS_DRIVER_H

#include "../image/files.h"
#include "../platform/platform.h"

// Low byte: the mode byte; high byte: the backup size in KB (1..64).
typedef uint16_t RunOptions;

// The two parts, read only through these (cmdline.cpp writes them).
uint8_t option_mode(RunOptions options);
uint8_t option_backup_kb(RunOptions options);

const uint8_t OPT_BACKUP = 0x04;    // the mode byte is exactly this in a backup run
const uint8_t OPT_CONFIRM = 0x10;   // ask before flashing
const uint8_t OPT_CHECKSUM = 0x20;  // the image's byte sum must be zero
const uint8_t OPT_INFO = 0x40;      // image information only

// Failure codes of fail_exit
const uint8_t FAIL_USAGE = 0;
const uint8_t FAIL_BURNER_OPEN = 1;
const uint8_t FAIL_IMAGE_OPEN = 2;
const uint8_t FAIL_GENERAL = 255;

RunOptions parse_command_line(int argc, char **argv);
int16_t close_files(void);
[[noreturn]] void fail_exit(uint8_t code);
void show_success(void);

#endif
