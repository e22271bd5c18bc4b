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

// The read pass of the dump and the compare: the label, then length bytes
// from address 0, each handed to take, whose non-zero result ends the pass
// with that result; then end_read_step shows the length and PASS.
uint8_t read_flash(const char *label, uint32_t length, uint8_t (*take)(uint8_t value));
void end_read_step(uint32_t length);

// 0 identical, 1 a burner command timed out, COMPARE_DIFFERENT otherwise.
const uint8_t COMPARE_DIFFERENT = 0xFF;
uint8_t compare_flash(void);

#endif
