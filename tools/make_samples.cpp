// kelvaros-make-samples: writes the sample files of examples/, all of them
// made here from the rules below, so that anyone can see where every byte
// comes from and make them again.
//
//   kelvaros-make-samples DIR     writes DIR/KELVAROS.B02 and DIR/demo.bin
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image_sum.h"

namespace {

const uint16_t BURNER_FIRST = 0xFE00;  // the burner's window, to 0xFFFF
const size_t BURNER_SIZE = 0x200;
const size_t RECORD_BYTES = 16;
const char BURNER_SIGNATURE[] = "KELVAROS sample burner 1.0";

const char DEMO_TAG[] = "$Rev: 1.00 KELVAROS demo image $";
const uint8_t DEMO_VERSION[] = {0x01, 0x00, 0x00};
const size_t DEMO_TAG_AT = 0x0200;
const size_t DEMO_CODE_END = 0x4000;  // "code" below, erased flash above

// Bytes that look like code and are ours: a fixed linear congruential run.
struct Filler {
    uint32_t state;
    uint8_t next()
    {
        state = state * 1103515245u + 12345u;
        return uint8_t(state >> 16);
    }
};

std::vector<uint8_t> burner_bytes()
{
    std::vector<uint8_t> code(BURNER_SIZE);
    Filler filler{0x4B454C56};
    for (uint8_t &b : code)
        b = filler.next();
    // The signature, zero-padded, opens the code where a reader looks first.
    std::fill(code.begin(), code.begin() + 32, 0);
    std::copy(BURNER_SIGNATURE, BURNER_SIGNATURE + sizeof BURNER_SIGNATURE - 1, code.begin());
    return code;
}

// Intel HEX: 16-byte data records from the window's start, then the
// end-of-file record; DOS line ends.
std::string intel_hex(const std::vector<uint8_t> &code, uint16_t first)
{
    std::string out;
    char field[8];
    for (size_t at = 0; at < code.size(); at += RECORD_BYTES) {
        size_t count = std::min(RECORD_BYTES, code.size() - at);
        uint16_t address = uint16_t(first + at);
        uint8_t sum = uint8_t(count + (address >> 8) + (address & 0xFF));
        std::snprintf(field, sizeof field, ":%02X", unsigned(count));
        out += field;
        std::snprintf(field, sizeof field, "%04X00", unsigned(address));
        out += field;
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(field, sizeof field, "%02X", code[at + i]);
            out += field;
            sum = uint8_t(sum + code[at + i]);
        }
        std::snprintf(field, sizeof field, "%02X\r\n", unsigned(uint8_t(0x100 - sum)));
        out += field;
    }
    out += ":00000001FF\r\n";
    return out;
}

std::vector<uint8_t> demo_image()
{
    std::vector<uint8_t> image(IMAGE_MAX, 0xFF);
    Filler filler{0x64656D6F};
    for (size_t i = 0; i < DEMO_CODE_END; ++i)
        image[i] = filler.next();
    std::string tag(DEMO_TAG);
    tag.append(reinterpret_cast<const char *>(DEMO_VERSION), sizeof DEMO_VERSION);
    std::copy(tag.begin(), tag.end(), image.begin() + DEMO_TAG_AT);
    set_checksum_byte(image, image.size() - 1);
    return image;
}

bool write_file(const std::string &name, const std::string &bytes)
{
    std::FILE *out = std::fopen(name.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kelvaros-make-samples DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<uint8_t> image = demo_image();
    if (!write_file(dir + "/KELVAROS.B02", intel_hex(burner_bytes(), BURNER_FIRST)) ||
        !write_file(dir + "/demo.bin", std::string(image.begin(), image.end()))) {
        std::fprintf(stderr, "kelvaros-make-samples: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
