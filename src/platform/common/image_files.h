// The rules of the tool's two input files, for the hosted programs that
// make them: the sample maker, the checksum tool, the tests and the
// simulated controller's factory image; and the writing of such a file.
//   - A firmware image's bytes sum to zero modulo 256. It has no header and
//     no checksum field, so any one byte can carry the balance; builders
//     leave the last byte of the 64 KB flash for it.
//   - The burner code file is Intel HEX: 16-byte data records, then the
//     end-of-file record.
#ifndef KELVAROS_IMAGE_FILES_H
#define KELVAROS_IMAGE_FILES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline uint8_t byte_sum(const std::vector<uint8_t> &bytes)
{
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = uint8_t(sum + b);
    return sum;
}

// Sets image[at] so that the whole image sums to zero.
inline void set_checksum_byte(std::vector<uint8_t> &image, size_t at)
{
    image[at] = uint8_t(image[at] - byte_sum(image));
}

// code as data records from address `first` on, each line ended by
// line_end ("\r\n" in a DOS file).
inline std::string intel_hex(const std::vector<uint8_t> &code, uint16_t first,
                             const char *line_end)
{
    const size_t RECORD_BYTES = 16;
    std::string out;
    char field[8];
    for (size_t at = 0; at < code.size(); at += RECORD_BYTES) {
        size_t count = std::min(RECORD_BYTES, code.size() - at);
        uint16_t address = uint16_t(first + at);
        uint8_t sum = uint8_t(count + (address >> 8) + (address & 0xFF));
        std::snprintf(field, sizeof field, ":%02X%04X", unsigned(count), unsigned(address));
        out += field;
        out += "00";  // a data record
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(field, sizeof field, "%02X", code[at + i]);
            out += field;
            sum = uint8_t(sum + code[at + i]);
        }
        std::snprintf(field, sizeof field, "%02X", unsigned(uint8_t(0x100 - sum)));
        out += field;
        out += line_end;
    }
    return out + ":00000001FF" + line_end;
}

// The whole of bytes into the file name; false when any of it failed.
inline bool write_file(const std::string &name, const std::string &bytes)
{
    std::FILE *out = std::fopen(name.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
}

#endif
