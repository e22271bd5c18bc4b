// Program and verify the firmware image.
#include "../display/display.h"
#include "../hostif/hostif.h"
#include "../image/image.h"
#include "flash.h"

namespace {

// Per cent of the image handled before the byte whose remaining count is
// remaining: the first byte shows 0, the last at most 99.
uint8_t percent_done(float total, uint32_t remaining)
{
    return uint8_t(int((total - float(remaining)) / total * 100.0f));
}

// Label, dots, and the burner's address set to the start of the flash.
uint8_t begin_pass(const char *label)
{
    begin_step(label);
    fill_dots();
    fw_image.pos = fw_image.base;
    return burner_set_address(0x0000);
}

}  // namespace

uint8_t program_flash(void)
{
    uint8_t result = begin_pass("Programming .....");
    if (result != 0)
        return result;
    float total = float(fw_image.length);
    for (uint32_t remaining = fw_image.length; remaining != 0; --remaining) {
        show_percent(percent_done(total, remaining), BAR_PROGRAM, ATTR_PROGRAM_BAR);
        result = burner_program_byte(*fw_image.pos);
        if (result != 0)
            return result;
        ++fw_image.pos;
    }
    show_percent(100, BAR_PROGRAM, ATTR_PROGRAM_BAR);
    end_step("PASS");
    return 0;
}

uint8_t verify_flash(void)
{
    uint8_t result = begin_pass("Verifying .....");
    if (result != 0)
        return result;
    float total = float(fw_image.length);
    uint16_t offset = 0;
    for (uint32_t remaining = fw_image.length; remaining != 0; --remaining) {
        uint8_t value;
        result = burner_read_byte(&value);
        if (result != 0)
            return result;
        uint8_t expected = *fw_image.pos;
        if (expected != value) {
            goto_fail_text();
            out_printf("%04X exp:%02X ret:%02X FAIL", unsigned(offset), expected, value);
            cause_note("byte %04X reads %02X, not %02X as in the FW-File", unsigned(offset), value,
                       expected);
            return 0xFF;
        }
        show_percent(percent_done(total, remaining), BAR_VERIFY, ATTR_VERIFY_BAR);
        ++offset;
        ++fw_image.pos;
    }
    show_percent(100, BAR_VERIFY, ATTR_VERIFY_BAR);
    end_step("PASS");
    return 0;
}
