// Backup dump of the controller's flash into the FW-File.
#include "../maps/ports.h"
#include "files.h"
#include "flash.h"

uint8_t dump_byte_to(FileHandle file, uint8_t value)
{
    return file_putc(file, value) == FILE_EOF ? DUMP_WRITE_FAILED : uint8_t(0);
}

namespace {

uint8_t dump_byte(uint8_t value) { return dump_byte_to(fw_file, value); }

}  // namespace

uint8_t dump_flash(uint8_t size_kb)
{
    uint32_t byte_count = size_kb < BACKUP_KB_MAX ? uint32_t(size_kb) * 1024 : FLASH_SIZE;
    file_rewind(fw_file);
    uint8_t result = read_flash("Dumping firmware image to file .........length:.....", byte_count,
                                dump_byte);
    if (result != 0)
        return result;
    end_read_step(byte_count);
    return 0;
}
