// Flash operations through the burner command set.
#ifndef KELVAROS_FLASH_H
#define KELVAROS_FLASH_H

#include "../seam/platform.h"

// The largest backup, in KB: the whole flash.
const uint8_t BACKUP_KB_MAX = 64;

uint8_t erase_flash(void);
uint8_t blank_check(void);
uint8_t program_flash(void);
uint8_t verify_flash(void);
uint8_t dump_flash(uint8_t size_kb);

// The percentage that programming and verifying show before the byte whose
// remaining count (that byte included) is remaining: the first byte 0, the
// last at most 99. A pass asks percent_at for each offset in turn from 0,
// with the same answers at far less cost.
uint8_t percent_done(float total, uint32_t remaining);
struct PercentSteps {
    uint32_t length;      // at most FLASH_SIZE
    uint32_t next_check;  // the offset at which percent_done is asked again
    uint8_t percent;
};
PercentSteps percent_steps(uint32_t length);
uint8_t percent_ask(PercentSteps &steps, uint32_t offset);
inline uint8_t percent_at(PercentSteps &steps, uint32_t offset)
{
    return offset == steps.next_check ? percent_ask(steps, offset) : steps.percent;
}

// The read pass of the dump and the compare: the label, then length bytes
// from address 0, each handed to take, whose non-zero result ends the pass
// with that result; then end_read_step shows the length and PASS.
uint8_t read_flash(const char *label, uint32_t length, uint8_t (*take)(uint8_t value));
void end_read_step(uint32_t length);

// One byte of a dump into file. A write the file refused ends the dump like
// a lost handshake: a copy that is short must never look complete.
const uint8_t DUMP_WRITE_FAILED = 0xFF;
uint8_t dump_byte_to(FileHandle file, uint8_t value);

// An update's copy of the whole flash, before anything is erased, into a
// new file of the current directory whose name (8.3) is then in
// saved_flash_name; read back and checked. 0 saved; otherwise nothing is
// kept and saved_flash_name is empty.
uint8_t save_flash(void);
const size_t SAVED_NAME_SIZE = 13;
extern char saved_flash_name[SAVED_NAME_SIZE];

// 0 identical, 1 a burner command timed out, COMPARE_DIFFERENT otherwise.
// A compare reads the image's length and shows a difference as FAIL; an
// update reads all of the flash, where the bytes past a shorter image must
// be erased (0xFF) as a flash run leaves them, and shows it as DIFFERS.
const uint8_t COMPARE_DIFFERENT = 0xFF;
uint8_t compare_flash(bool update);

#endif
