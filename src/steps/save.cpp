// An update's copy of the controller's flash, made before the erase: the
// only way back to the old firmware if the update fails after it.
#include "../display/display.h"
#include "../maps/ports.h"
#include "flash.h"
#include "image.h"

char saved_flash_name[SAVED_NAME_SIZE];

namespace {

// KVOLD000.BIN to KVOLD999.BIN: the first that can be made new. A name
// that is taken (by a file, a directory, a link) is passed over, never
// opened; any other refusal (a full directory, a read-only disk) ends the
// search, as no other name would fare better.
const uint16_t SAVE_NAMES = 1000;
const char SAVE_NAME_FORMAT[] = "KVOLD%03u.BIN";

FileHandle save_file;
uint32_t saved_crc;  // of the bytes as the controller gave them

uint8_t save_byte(uint8_t value)
{
    saved_crc = crc32_byte(saved_crc, value);
    return dump_byte_to(save_file, value);
}

FileHandle create_save_file(void)
{
    for (uint16_t n = 0; n < SAVE_NAMES; ++n) {
        text_format(saved_flash_name, SAVED_NAME_SIZE, SAVE_NAME_FORMAT, unsigned(n));
        const char *cause = nullptr;
        FileHandle file = file_create_new(saved_flash_name, nullptr, &cause);
        if (file != nullptr) {
            cause_note("");  // the names passed over are no failure
            return file;
        }
        if (cause != nullptr) {
            saved_flash_name[0] = '\0';
            return nullptr;  // the platform has noted why
        }
    }
    cause_note("no free name from KVOLD000.BIN to KVOLD999.BIN");
    saved_flash_name[0] = '\0';
    return nullptr;
}

// The file as the disk holds it: every byte of the flash, and no more.
bool saved_file_checks(void)
{
    FileHandle file = file_open(saved_flash_name, "rb");
    if (file == nullptr)
        return false;
    uint32_t crc = 0, count = 0;
    for (int16_t c; (c = file_getc(file)) != FILE_EOF; ++count)
        crc = crc32_byte(crc, uint8_t(c));
    bool read = file_error(file) == 0;
    bool closed = file_close(file) == 0;
    return read && closed && count == FLASH_SIZE && crc == saved_crc;
}

// A copy that is not whole is worth nothing: it goes, and the line says so.
uint8_t save_failed(uint8_t result, bool closed)
{
    // A lost handshake has noted its own cause.
    if (result == DUMP_WRITE_FAILED)
        cause_note("%s: the disk took no more of it", saved_flash_name);
    else if (result == 0 && !closed)
        cause_note("%s: its last data could not be written", saved_flash_name);
    else if (result == 0)
        cause_note("%s: it does not read back as the controller gave it", saved_flash_name);
    (void)file_remove(saved_flash_name);  // our own new file; gone or not, it is not named
    saved_flash_name[0] = '\0';
    end_step("FAILED");
    return result != 0 ? result : DUMP_WRITE_FAILED;
}

}  // namespace

uint8_t save_flash(void)
{
    save_file = create_save_file();
    if (save_file == nullptr) {
        begin_step("Saving flash to a new file ");
        fill_dots();
        end_step("FAILED");
        return DUMP_WRITE_FAILED;
    }
    char label[TEXT_BUFFER_SIZE];
    text_format(label, sizeof label, "Saving flash to %s ...........length:.....", saved_flash_name);
    saved_crc = 0;
    uint8_t result = read_flash(label, FLASH_SIZE, save_byte);
    bool closed = file_close(save_file) == 0;
    save_file = nullptr;
    if (result != 0 || !closed || !saved_file_checks())
        return save_failed(result, closed);
    end_read_step(FLASH_SIZE);
    return 0;
}
