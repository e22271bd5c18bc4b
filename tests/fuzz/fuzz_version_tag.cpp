// libFuzzer target: the firmware image loader and the version scan over
// any file, through the simulated PC, against plain models of the loader's
// verdict and of what the version line must show.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/display.h"
#include "maps/ports.h"
#include "steps/files.h"
#include "steps/image.h"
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

// What the loader must make of the file: its verdict, and the line's text
// after the length figure and the dots.
struct Load {
    uint8_t result;
    const char *message;  // printed after the line, or null for "PASS"
};

Load load_model(const std::string &file, bool check_sum, bool read_error)
{
    if (file.empty())
        return {0xFF, "\n\nNo enough memory to load FW file !!"};
    if (read_error)
        return {0xFF, "\n\nFW file read error !!"};
    uint8_t sum = 0;
    for (char c : file)
        sum = uint8_t(sum + uint8_t(c));
    if (check_sum && sum != 0)
        return {0xFF, "\n\nChecksum byte is incorrect !!"};
    return {0, nullptr};
}

}  // namespace

// Input: a control byte, then the image. Control bit 0 asks for the byte-sum
// check; bit 1 stretches the file past 64 KB, to 65,537 up to 65,568 bytes
// (bits 2-6), the image repeated; bit 7 makes the file unreadable from
// three quarters of its length on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TempDir dir;
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    if (file.size() > FLASH_SIZE)
        file.resize(FLASH_SIZE);
    if ((control & 2) && !file.empty()) {
        std::string stretched;
        while (stretched.size() < FLASH_SIZE)
            stretched += file;
        stretched.resize(FLASH_SIZE + 1 + ((control >> 2) & 31), char(control));
        file = stretched;
    }
    bool check_sum = control & 1;
    uint64_t bad_from = (file.size() * 3) / 4;  // 0 for an empty file: no byte to fail
    bool read_error = (control & 0x80) && !file.empty();

    dir.write("fw.bin", file);
    SimConfig config;
    config.dir = dir.path();
    if (read_error) {
        config.read_error_file = "fw.bin";
        config.read_error_after = bad_from;
    }
    sim_reset(config);
    display_start();
    images_start();
    paint_frame();
    fw_file = file_open("fw.bin", "rb");
    uint8_t loaded = 0xEE, result = 0xEE;
    check(sim_call([&] { loaded = load_fw_image(check_sum, true); }) == -1, "the loader ended the process");

    Load want = load_model(file, check_sum, read_error);
    check(loaded == want.result, "wrong verdict of the loader");
    size_t length = file.size() > FLASH_SIZE ? FLASH_SIZE : file.size();
    char figure[32];
    std::snprintf(figure, sizeof figure, "length:%05lX", (unsigned long)length);
    std::string line = screen_row(STEP_FIRST_ROW);
    check(line.compare(49, std::string::npos, std::string(figure) +
                                              std::string("..") +
                                              (want.message ? "" : " PASS")) == 0,
          "wrong loading line");
    if (want.message != nullptr)
        check(sim_process().stdout_text.size() >= std::strlen(want.message) &&
                  sim_process().stdout_text.compare(sim_process().stdout_text.size() - std::strlen(want.message),
                                            std::string::npos, want.message) == 0,
              "wrong failure message");
    if (loaded == 0 || (want.message != nullptr && !read_error && !file.empty())) {
        check(fw_image.length == length &&
                  std::string(fw_image.base, fw_image.base + length) == file.substr(0, length),
              "the block does not hold the file's first bytes");
        // The scan below works on the loaded block alone, from the line after.
        paint_frame();
        ++step_cursor.row;
        check(sim_call([&] { result = show_fw_version(1); }) == -1, "the scan ended the process");
        Expected expected = model(file.substr(0, length));
        check(result == expected.result, "wrong result of the scan");
        size_t written = size_t((con_row() - ROW) * 80 + con_col() - TEXT_COL);
        check(written == expected.shown.size(), "wrong length of the version line");
        check(screen_cells(TEXT_COL, ROW, written) == expected.shown, "wrong text on the line");
    }
    check(sim().st->port_accesses == 0, "the controller was asked");
    free_images();
    file_close(fw_file);
    return 0;
}
