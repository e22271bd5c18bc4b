// Compare the controller's flash with the firmware image: reads only.
#include "../display/display.h"
#include "../maps/ports.h"
#include "flash.h"
#include "image.h"

namespace {

// A difference is the answer of a compare, FAIL for what /R asks; in an
// update it is the reason to go on, and gets a word of its own. The text
// is longer than the verify step's, as it carries the count of differing
// bytes too: it starts early enough for the word to end at column 79.
const char COMPARE_WORD[] = "FAIL";
const char UPDATE_WORD[] = "DIFFERS";
const uint8_t DIFFERENCE_TEXT = 30;  // "0000 exp:00 ret:00 diff:00000 "
const uint8_t LAST_COL = 79;

struct Difference {
    uint32_t count;     // bytes that differ
    uint16_t address;   // the first of them
    uint8_t expected;   // the image's byte there
    uint8_t value;      // the controller's
};

// The pass's state: where it is in the image, and what differed so far.
// Past the first difference the reads go on to the end: the count of
// differing bytes tells a stray bit from another image.
uint32_t address;
Difference diff;

// Past a shorter image the flash holds what the erase left there, as a
// flash run leaves it.
const uint8_t ERASED = 0xFF;

uint8_t compare_byte(uint8_t value)
{
    uint8_t expected = ERASED;
    if (address < fw_image.length) {
        expected = *fw_image.pos;
        ++fw_image.pos;
    }
    if (expected != value) {
        if (diff.count == 0)
            diff = Difference{0, uint16_t(address), expected, value};
        ++diff.count;
    }
    ++address;
    return 0;
}

}  // namespace

uint8_t compare_flash(bool update)
{
    fw_image.pos = fw_image.base;
    address = 0;
    diff = Difference{0, 0, 0, 0};
    // An update compares what a flash run would leave: the whole flash.
    uint32_t length = update ? FLASH_SIZE : fw_image.length;
    uint8_t result = read_flash("Comparing with FW file .................length:.....", length,
                                compare_byte);
    if (result != 0)
        return result;
    if (diff.count != 0) {
        const char *word = update ? UPDATE_WORD : COMPARE_WORD;
        uint8_t word_length = update ? sizeof UPDATE_WORD - 1 : sizeof COMPARE_WORD - 1;
        con_goto(uint8_t(LAST_COL + 1 - word_length - DIFFERENCE_TEXT),
                 step_screen_row(step_cursor.row));
        out_printf("%04X exp:%02X ret:%02X diff:%05lX ", unsigned(diff.address), diff.expected,
                   diff.value, (unsigned long)diff.count);
        // The verdict in the results' colour, as PASS would be.
        show_step(con_col(), step_cursor.row, ATTR_RESULT, word);
        return COMPARE_DIFFERENT;
    }
    end_read_step(length);
    return 0;
}
