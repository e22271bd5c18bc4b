// The read pass that the dump and the compare share: the flash from
// address 0, one bounded read a byte, with the running counter.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "flash.h"

uint8_t read_flash(const char *label, uint32_t length, uint8_t (*take)(uint8_t value))
{
    begin_step(label);
    if (burner_set_address(0x0000) != 0)
        return 1;
    for (uint32_t count = 0; count < length; ++count) {
        uint8_t value;
        uint8_t result = burner_read_byte(&value);
        if (result == 0)
            result = take(value);
        if (result != 0)
            return result;
        show_counter(count);
    }
    return 0;
}

void end_read_step(uint32_t length)
{
    text_format(text_buffer, TEXT_BUFFER_SIZE, "\b\b\b\b\b%05lX", (unsigned long)length);
    out_puts(text_buffer);
    fill_dots();
    end_step("PASS");
}
