// An update's copy of the controller's flash, made before the erase: the
// only way back to the old firmware if the update fails after it.
#include "../display/display.h"
#include "../maps/ports.h"
#include "files.h"
#include "flash.h"
#include "image.h"

char saved_flash_name[SAVED_NAME_SIZE];

namespace {

// KVOLD000.BIN to KVOLD999.BIN: the first that is free. A name that is
// taken (by a file, a directory, a link) is passed over, never opened. The
// copy is written under a temporary name (temp_create) and given this name
// only once it is whole, as a new name that nothing took meanwhile: a run
// killed during the save leaves no partial copy that an operator could
// flash back as the old firmware.
const uint16_t SAVE_NAMES = 1000;
const char SAVE_NAME_FORMAT[] = "KVOLD%03u.BIN";

FileHandle save_file;
char save_temp[SAVED_NAME_SIZE];
uint32_t saved_crc;  // of the bytes as the controller gave them

uint8_t save_byte(uint8_t value)
{
    saved_crc = crc32_byte(saved_crc, value);
    return dump_byte_to(save_file, value);
}

bool choose_save_name(void)
{
    for (uint16_t n = 0; n < SAVE_NAMES; ++n) {
        text_format(saved_flash_name, SAVED_NAME_SIZE, SAVE_NAME_FORMAT, unsigned(n));
        if (file_kind(saved_flash_name) == FILE_ABSENT)
            return true;
    }
    cause_note("no free name from KVOLD000.BIN to KVOLD999.BIN");
    saved_flash_name[0] = '\0';
    return false;
}

FileHandle create_save_file(void)
{
    if (!choose_save_name())
        return nullptr;
    const char *cause;
    FileHandle file = temp_create(saved_flash_name, nullptr, save_temp, sizeof save_temp, &cause);
    if (file == nullptr) {
        cause_note("no temporary file can be made for %s (%s)", saved_flash_name, cause);
        saved_flash_name[0] = '\0';
        return nullptr;
    }
    cause_note("");  // the names passed over are no failure
    return file;
}

// The file as the disk holds it under its name: every byte of the flash,
// and no more.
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

// Why a copy failed, for the cause line: a lost handshake has noted its own.
const char *const SAVE_FAILURES[] = {
    "%s: the disk took no more of it",
    "%s: its last data could not be written",
    "%s: it could not be given its name",
    "%s: it does not read back as the controller gave it",
};
enum SaveFailure { SAVE_DISK_FULL, SAVE_NOT_CLOSED, SAVE_NOT_NAMED, SAVE_NOT_READ_BACK, SAVE_HANDSHAKE };

// A copy that is not whole is worth nothing: it goes, under either name,
// and the line says so.
uint8_t save_failed(uint8_t result, SaveFailure why, const char *gone)
{
    if (why != SAVE_HANDSHAKE)
        cause_note(SAVE_FAILURES[why], saved_flash_name);
    (void)file_remove(gone);  // our own file; gone or not, it is not named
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
    if (result != 0)
        return save_failed(result, result == DUMP_WRITE_FAILED ? SAVE_DISK_FULL : SAVE_HANDSHAKE,
                           save_temp);
    if (!closed)
        return save_failed(result, SAVE_NOT_CLOSED, save_temp);
    const FileMark free_name = {0, 0, FILE_ABSENT};
    if (file_replace(save_temp, saved_flash_name, &free_name) != 0)
        return save_failed(result, SAVE_NOT_NAMED, save_temp);
    if (!saved_file_checks())
        return save_failed(result, SAVE_NOT_READ_BACK, saved_flash_name);
    end_read_step(FLASH_SIZE);
    return 0;
}
