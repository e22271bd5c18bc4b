// The version tag inside a firmware image: "$Rev", a text, a closing '$',
// and the three bytes after it.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "controller.h"
#include "image.h"

namespace {

const uint8_t MARKER[] = {'$', 'R', 'e', 'v'};  // case matters
const uint8_t MARKER_LENGTH = sizeof MARKER;
const uint8_t TAG_CLOSE = '$';
const uint8_t TAG_TEXT_MAX = 80;   // the marker and at most 76 characters after it
const uint8_t VERSION_BYTES = 3;   // shown after the closing '$'

// How a scan of the image ends.
const uint8_t SCAN_NO_TAG = 0;
const uint8_t SCAN_SHOWN = 1;
const uint8_t SCAN_RAN_OUT = 2;    // the image ends inside the tag text

uint8_t tag_text[TAG_TEXT_MAX + 1];
uint32_t bytes_left;  // of the image, not yet taken

uint8_t take_byte(void)
{
    uint8_t b = *fw_image.pos;
    ++fw_image.pos;
    --bytes_left;
    return b;
}

// Collects the text from b, the byte after the marker, up to the closing
// '$' (taken, not kept) or a full text (the byte that finds it full is taken
// and dropped). False when the image ends inside the text.
bool copy_tag(uint8_t b, uint8_t *length)
{
    while (b != TAG_CLOSE && *length < TAG_TEXT_MAX) {
        tag_text[(*length)++] = b;
        if (bytes_left == 0)
            return false;
        b = take_byte();
    }
    return true;
}

// "Rev", the text up to its first zero byte, then up to three more bytes of
// the image. The text goes out as glyphs: a tag may hold any byte, and a
// line feed or backspace among them must not act on the screen.
void print_tag(uint8_t length)
{
    tag_text[length] = 0;
    for (const uint8_t *p = tag_text + 1; *p != 0; ++p)
        out_glyph(*p);
    for (uint8_t i = 0; i < VERSION_BYTES && bytes_left != 0; ++i)
        out_printf("%02X ", unsigned(take_byte()));
}

// The first "$Rev" of the image. After a partial match the byte that broke
// it is looked at again as a possible '$', so "$$Rev" and "$R$Rev" match at
// their second '$'.
uint8_t scan_image(void)
{
    uint8_t matched = 0;
    bool take_next = true;
    uint8_t b = 0;
    while (!take_next || bytes_left != 0) {
        if (take_next)
            b = take_byte();
        take_next = true;
        if (matched == MARKER_LENGTH) {
            if (!copy_tag(b, &matched))
                return SCAN_RAN_OUT;
            print_tag(matched);
            return SCAN_SHOWN;
        }
        if (b == MARKER[matched]) {
            tag_text[matched++] = b;
        } else if (matched > 0) {
            matched = 0;
            take_next = false;
        }
    }
    return SCAN_NO_TAG;  // also a marker that ends the image
}

}  // namespace

uint8_t show_fw_version(uint8_t image_only)
{
    fw_image.pos = fw_image.base;
    bytes_left = fw_image.length;
    begin_step("FW version (FW file): ");
    skip_step_row();  // the controller's line goes on the row below

    uint8_t scan = scan_image();
    if (scan == SCAN_RAN_OUT)
        return 0xFF;  // the line keeps its label alone; the controller is not asked
    if (scan == SCAN_NO_TAG)
        out_puts("N/A");
    if (image_only != 0)
        return 0;
    return kbc_show_version();
}
