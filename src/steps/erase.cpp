// Erase and blank check.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "flash.h"

uint8_t erase_flash(void)
{
    begin_step("Erasing ..... ");
    // The erase is not awaited here: the next command's input-empty wait is
    // all the time the burner gets, within the handshake bound.
    uint8_t result = burner_erase();
    if (result != 0)
        return result;
    fill_dots();
    end_step("PASS");
    return 0;
}

uint8_t blank_check(void)
{
    begin_step("Blanking check .....");
    fill_dots();
    uint8_t result = burner_set_address(0x0000);
    if (result != 0)
        return result;
    for (uint32_t count = 0; count < FLASH_SIZE; ++count) {
        uint8_t value;
        result = burner_read_byte(&value);
        if (result != 0)
            return result;
        if (value != FLASH_BLANK) {
            goto_fail_text();
            out_printf("%04X ret:%02X FAIL", unsigned(count & 0xFFFF), value);
            cause_note("byte %04X reads %02X, not blank (%02X)", unsigned(count & 0xFFFF), value,
                       FLASH_BLANK);
            return 0xFF;
        }
    }
    end_step("PASS");
    return 0;
}
