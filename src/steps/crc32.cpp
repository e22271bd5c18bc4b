// The image's fingerprint: the CRC-32 that zlib and the crc32 command
// compute, so that a figure read out over the phone can be checked anywhere.
#include "../display/display.h"
#include "image.h"

uint32_t fw_file_crc;

namespace {

// The reflected polynomial 0x04C11DB7, a nibble at a time: 64 bytes of
// table rather than 1 KB, which the DOS program's single segment prefers.
const uint32_t CRC32_NIBBLE[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
    0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
    0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

}  // namespace

uint32_t crc32_byte(uint32_t crc, uint8_t byte)
{
    uint32_t reg = ~crc ^ byte;
    reg = (reg >> 4) ^ CRC32_NIBBLE[reg & 0x0F];
    reg = (reg >> 4) ^ CRC32_NIBBLE[reg & 0x0F];
    return ~reg;
}

void show_fw_crc(void)
{
    begin_step("FW file CRC-32 ");
    fill_dots();
    text_format(text_buffer, TEXT_BUFFER_SIZE, "%08lX", (unsigned long)fw_file_crc);
    end_step(text_buffer);
}
