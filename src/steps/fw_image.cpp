// The firmware image file: raw bytes into one block, and their byte sum.
#include "../display/display.h"
#include "../maps/ports.h"
#include "files.h"
#include "image.h"

namespace {

uint8_t load_failed(const char *message)
{
    out_puts(message);
    return 0xFF;
}

// The block takes the file's first bytes; the sum goes on to its end,
// so a byte past 64 KB still spoils it, and so does the fingerprint,
// which is the whole file's. Only a run that shows the fingerprint pays
// for it, byte by byte.
uint8_t read_fw_bytes(bool fingerprint)
{
    uint8_t sum = 0;
    fw_file_crc = 0;
    int16_t c;
    for (uint32_t room = fw_image.length; room != 0 && (c = file_getc(fw_file)) != FILE_EOF;
         --room) {
        *fw_image.pos = uint8_t(c);
        ++fw_image.pos;
        sum = uint8_t(sum + c);
        if (fingerprint)
            fw_file_crc = crc32_byte(fw_file_crc, uint8_t(c));
    }
    while ((c = file_getc(fw_file)) != FILE_EOF) {
        sum = uint8_t(sum + c);
        if (fingerprint)
            fw_file_crc = crc32_byte(fw_file_crc, uint8_t(c));
    }
    return sum;
}

}  // namespace

uint8_t load_fw_image(uint8_t check_sum, bool fingerprint)
{
    begin_step("Loading FW file ........................");
    // The flash holds no more; the figure is the file system's, before a read.
    uint32_t size = file_size(fw_file);
    fw_image.length = size > FLASH_SIZE ? FLASH_SIZE : size;
    text_format(text_buffer, TEXT_BUFFER_SIZE, "length:%05lX", (unsigned long)fw_image.length);
    con_puts(text_buffer);
    fill_dots();

    fw_image.base = far_alloc(fw_image.length);  // none for an empty file
    if (far_is_null(fw_image.base)) {
        if (fw_image.length == 0)
            cause_note("the FW-File is empty");
        else
            cause_note("no memory for the image's %lu bytes", (unsigned long)fw_image.length);
        return load_failed("\n\nNo enough memory to load FW file !!");
    }
    fw_image.pos = fw_image.base;
    file_rewind(fw_file);

    uint8_t sum = read_fw_bytes(fingerprint);
    if (file_error(fw_file)) {
        cause_note("the FW-File could not be read to its end");
        return load_failed("\n\nFW file read error !!");
    }
    if (check_sum != 0 && sum != 0) {
        cause_note("the FW-File's bytes sum to %02X, not 00 (kelvaros-checksum makes it zero; /C skips "
                   "the check)",
                   sum);
        return load_failed("\n\nChecksum byte is incorrect !!");
    }
    end_step("PASS");
    return 0;
}
