// Flash operations through the burner command set.
#ifndef KELVAROS_FLASH_H
#define KELVAROS_FLASH_H

#include "../platform/platform.h"

// The largest backup, in KB: the whole flash.
const uint8_t BACKUP_KB_MAX = 64;

uint8_t erase_flash(void);
uint8_t blank_check(void);
uint8_t program_flash(void);
uint8_t verify_flash(void);
uint8_t dump_flash(uint8_t size_kb);

#endif
