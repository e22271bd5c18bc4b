// Image files: the burner code file, the firmware image and its version tag.
#ifndef KELVAROS_IMAGE_H
#define KELVAROS_IMAGE_H

#include "../seam/platform.h"

struct ImageBuffer {
    FarPtr base;      // first byte of the block; null while empty
    FarPtr pos;       // where the next byte is stored or taken
    uint32_t length;  // bytes in the block; 0 while empty
    char name[20];    // the burner record's file name
};

extern ImageBuffer burner_image;
extern ImageBuffer fw_image;

extern const char BURNER_FILE_NAME[];  // "KELVAROS.B02"

// check_records: refuse a file that is not well-formed Intel HEX covering
// the window exactly (0: load it as it is, for /C).
uint8_t load_burner_code(uint8_t check_records);
// fingerprint: also the CRC-32 of the file's bytes into fw_file_crc.
uint8_t load_fw_image(uint8_t check_sum, bool fingerprint);
uint8_t show_fw_version(uint8_t image_only);

// CRC-32 as zlib's crc32() chains it: start from 0, pass each byte and the
// result on; the value after the last byte is the fingerprint.
uint32_t crc32_byte(uint32_t crc, uint8_t byte);
// Of every byte that load_fw_image read from the FW-File, past 64 KB too,
// when it was asked for the fingerprint.
extern uint32_t fw_file_crc;
void show_fw_crc(void);  // the "FW file CRC-32" step line
void free_images(void);

// Puts both records back to empty, as at the start of the program.
void images_start(void);

#endif
