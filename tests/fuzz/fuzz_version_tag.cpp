// libFuzzer target: the version scan over any image, loaded through the
// simulated PC, against a plain model of what the line must show.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "display/display.h"
#include "driver/driver.h"
#include "image/image.h"
#include "sim_harness.h"

namespace {

const int TEXT_COL = 10 + 22;  // after "FW version (FW file): "
const int ROW = STEP_FIRST_ROW + 1;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_version_tag: %s\n", what);
        std::abort();
    }
}

// The first "$Rev", its text to the closing '$' (76 characters at most,
// the byte after a full text dropped), then up to three bytes in hex.
struct Expected {
    uint8_t result;
    std::string shown;
};

Expected model(const std::string &image)
{
    size_t at = image.find("$Rev");
    if (at == std::string::npos || at + 4 == image.size())
        return {0, "N/A"};
    std::string text;
    size_t i = at + 4;
    for (;; ++i) {
        if (image[i] == '$' || text.size() == 76)
            break;
        text += image[i];
        if (i + 1 == image.size())
            return {0xFF, ""};
    }
    std::string shown = "Rev" + text.substr(0, text.find('\0'));
    for (size_t k = i + 1; k < image.size() && k < i + 4; ++k) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", unsigned(uint8_t(image[k])));
        shown += hex;
    }
    return {0, shown};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TempDir dir;
    std::string image(reinterpret_cast<const char *>(data), size);
    if (image.size() > 0x10000)
        image.resize(0x10000);  // the loader keeps no more
    dir.write("fw.bin", image);
    SimConfig config;
    config.dir = dir.path();
    sim_reset(config);
    display_start();
    images_start();
    paint_frame();
    fw_file = file_open("fw.bin", "rb");
    uint8_t result = 0xEE;
    check(sim_call([&] {
              load_fw_image(0);  // 0xFF only for an empty file: then no image, "N/A"
              result = show_fw_version(1);
          }) == -1,
          "the process ended");

    Expected expected = model(image);
    check(result == expected.result, "wrong result");
    size_t written = size_t((con_row() - ROW) * 80 + con_col() - TEXT_COL);
    check(written == expected.shown.size(), "wrong length of the line");
    check(screen_cells(TEXT_COL, ROW, written) == expected.shown, "wrong text on the line");
    check(sim().port_accesses == 0, "the controller was asked");
    free_images();
    file_close(fw_file);
    return 0;
}
