// Compare the controller's flash with the firmware image: reads only.
#include "../display/display.h"
#include "../hostif/hostif.h"
#include "../image/image.h"
#include "flash.h"

namespace {

// The failure text is longer than the verify step's, as it carries the
// count of differing bytes too: it starts early enough to end at column 79.
const uint8_t COMPARE_FAIL_COL = 46;

struct Difference {
    uint32_t count;     // bytes that differ
    uint16_t address;   // the first of them
    uint8_t expected;   // the image's byte there
    uint8_t value;      // the controller's
};

void note_difference(Difference *d, uint32_t address, uint8_t expected, uint8_t value)
{
    if (d->count == 0) {
        d->address = uint16_t(address);
        d->expected = expected;
        d->value = value;
    }
    ++d->count;
}

}  // namespace

uint8_t compare_flash(void)
{
    begin_step("Comparing with FW file .................length:.....");
    uint8_t result = burner_set_address(0x0000);
    if (result != 0)
        return result;
    fw_image.pos = fw_image.base;
    // Past the first difference the reads go on to the end: the count of
    // differing bytes tells a stray bit from another image.
    Difference diff = {0, 0, 0, 0};
    uint32_t count = 0;
    for (; count < fw_image.length; ++count) {
        uint8_t value;
        result = burner_read_byte(&value);
        if (result != 0)
            return result;
        if (*fw_image.pos != value)
            note_difference(&diff, count, *fw_image.pos, value);
        ++fw_image.pos;
        show_counter(count);
    }
    if (diff.count != 0) {
        con_goto(COMPARE_FAIL_COL, step_screen_row(step_cursor.row));
        out_printf("%04X exp:%02X ret:%02X diff:%05lX FAIL", unsigned(diff.address), diff.expected,
                   diff.value, (unsigned long)diff.count);
        return COMPARE_DIFFERENT;
    }
    text_format(text_buffer, TEXT_BUFFER_SIZE, "\b\b\b\b\b%05lX", (unsigned long)count);
    out_puts(text_buffer);
    fill_dots();
    end_step("PASS");
    return 0;
}
