// Backup dump of the controller's flash into the FW-File.
#include "../display/display.h"
#include "../hostif/hostif.h"
#include "../image/files.h"
#include "flash.h"

// A write the file refused ends the dump like a lost handshake: a backup
// that is short must never look complete.
const uint8_t DUMP_WRITE_FAILED = 0xFF;

uint8_t dump_flash(uint8_t size_kb)
{
    begin_step("Dumping firmware image to file .........length:.....");
    uint8_t result = burner_set_address(0x0000);
    if (result != 0)
        return result;
    uint32_t byte_count = size_kb < BACKUP_KB_MAX ? uint32_t(size_kb) * 1024 : FLASH_SIZE;
    file_rewind(fw_file);
    uint32_t count = 0;
    for (; count < byte_count; ++count) {
        uint8_t value;
        result = burner_read_byte(&value);
        if (result != 0)
            return result;
        if (file_putc(fw_file, value) == FILE_EOF)
            return DUMP_WRITE_FAILED;
        show_counter(count);
    }
    text_format(text_buffer, TEXT_BUFFER_SIZE, "\b\b\b\b\b%05lX", (unsigned long)count);
    out_puts(text_buffer);
    fill_dots();
    end_step("PASS");
    return 0;
}
