// Program and verify the firmware image.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "flash.h"
#include "image.h"

uint8_t percent_done(float total, uint32_t remaining)
{
    return uint8_t(int((total - float(remaining)) / total * 100.0f));
}

// The float is asked only near the bytes where its answer may change: a
// float computation costs the 16-bit build several stores, a byte's check
// here none. From one byte to the next the exact share grows by 100 / length
// per cent (0.0015 for 64 KB), far more than the float's rounding moves it
// (about 1e-5); so up to the byte before the one at which the exact share
// reaches the next whole per cent, percent_done gives what it gave last.
PercentSteps percent_steps(uint32_t length) { return PercentSteps{length, 0, 0}; }

uint8_t percent_ask(PercentSteps &steps, uint32_t offset)
{
    steps.percent = percent_done(float(steps.length), steps.length - offset);
    // The first offset whose exact share reaches the next whole per cent.
    uint32_t reaches = ((uint32_t(steps.percent) + 1) * steps.length + 99) / 100;
    steps.next_check = reaches > offset + 1 ? reaches - 1 : offset + 1;
    return steps.percent;
}

namespace {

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
    PercentSteps steps = percent_steps(fw_image.length);
    for (uint32_t offset = 0; offset != fw_image.length; ++offset) {
        show_percent(percent_at(steps, offset), BAR_PROGRAM, ATTR_PROGRAM_BAR);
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
    PercentSteps steps = percent_steps(fw_image.length);
    for (uint32_t offset = 0; offset != fw_image.length; ++offset) {
        uint8_t value;
        result = burner_read_byte(&value);
        if (result != 0)
            return result;
        uint8_t expected = *fw_image.pos;
        if (expected != value) {
            goto_fail_text();
            unsigned at = unsigned(offset & 0xFFFF);
            out_printf("%04X exp:%02X ret:%02X FAIL", at, expected, value);
            cause_note("byte %04X reads %02X, not %02X as in the FW-File", at, value, expected);
            return 0xFF;
        }
        show_percent(percent_at(steps, offset), BAR_VERIFY, ATTR_VERIFY_BAR);
        ++fw_image.pos;
    }
    show_percent(100, BAR_VERIFY, ATTR_VERIFY_BAR);
    end_step("PASS");
    return 0;
}
