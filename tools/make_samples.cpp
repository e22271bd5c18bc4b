// kelvaros-make-samples: writes the sample files of examples/, all of them
// made here from the rules below, so that anyone can see where every byte
// comes from and make them again.
//
//   kelvaros-make-samples DIR     writes DIR/KELVAROS.B02 and DIR/demo.bin
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../src/maps/ports.h"
#include "../src/platform/common/image_files.h"

namespace {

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
    std::vector<uint8_t> code(BURNER_WINDOW);  // the whole window
    Filler filler{0x4B454C56};
    for (uint8_t &b : code)
        b = filler.next();
    // The signature, zero-padded, opens the code where a reader looks first.
    std::fill(code.begin(), code.begin() + 32, 0);
    std::copy(BURNER_SIGNATURE, BURNER_SIGNATURE + sizeof BURNER_SIGNATURE - 1, code.begin());
    return code;
}

std::vector<uint8_t> demo_image()
{
    std::vector<uint8_t> image(FLASH_SIZE, FLASH_BLANK);
    Filler filler{0x64656D6F};
    for (size_t i = 0; i < DEMO_CODE_END; ++i)
        image[i] = filler.next();
    std::string tag(DEMO_TAG);
    tag.append(reinterpret_cast<const char *>(DEMO_VERSION), sizeof DEMO_VERSION);
    std::copy(tag.begin(), tag.end(), image.begin() + DEMO_TAG_AT);
    set_checksum_byte(image, image.size() - 1);
    return image;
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
    if (!write_file(dir + "/KELVAROS.B02", intel_hex(burner_bytes(), BURNER_BASE, "\r\n")) ||
        !write_file(dir + "/demo.bin", std::string(image.begin(), image.end()))) {
        std::fprintf(stderr, "kelvaros-make-samples: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
