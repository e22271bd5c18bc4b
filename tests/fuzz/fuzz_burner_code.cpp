// libFuzzer target: the burner code loader on any file text, through the
// simulated PC. Out-of-block stores are AddressSanitizer's to find (the
// simulated far blocks are exactly as long as asked); the rest is checked
// here.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/display.h"
#include "driver/driver.h"
#include "sim_harness.h"
#include "steps/image.h"

namespace {

struct Outcome {
    uint8_t result;
    std::string figure;  // "last addr:XXXX,length:YYYYY"
    std::vector<uint8_t> block;
};

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_burner_code: %s\n", what);
        std::abort();
    }
}

Outcome load(const TempDir &dir, const std::string &text, uint8_t check_records = 0)
{
    dir.write(BURNER_FILE_NAME, text);
    SimConfig config;
    config.dir = dir.path();
    sim_reset(config);
    display_start();
    images_start();
    paint_frame();
    burner_file = file_open(BURNER_FILE_NAME, "r");
    check(burner_file != nullptr, "the file does not open");
    Outcome o{0xEE, "", {}};
    check(sim_call([&] { o.result = load_burner_code(check_records); }) == -1, "the loader ended the process");

    std::string row = screen_row(STEP_FIRST_ROW);
    check(row.size() >= 34 + 27, "no size figure");
    o.figure = row.substr(34, 27);
    unsigned last = 0, length = 0;
    check(std::sscanf(o.figure.c_str(), "last addr:%4X,length:%5X", &last, &length) == 2,
          "no size figure");
    check(length == burner_image.length, "the figure is not the length");
    check(length == ((last - 0xFE00u + 1) & 0xFFFF), "the length is not the 16-bit window size");
    bool passed = row.size() >= 68 && row.compare(64, 4, "PASS") == 0;
    if (o.result == 0) {
        check(passed && !far_is_null(burner_image.base), "loaded without PASS or block");
        o.block.assign(burner_image.base, burner_image.base + burner_image.length);
    } else if (check_records) {
        check(o.result == 0xFF && !passed &&
                  screen_row(STEP_FIRST_ROW + 1).rfind("KELVAROS.B02 line ", 0) == 0,
              "refused without a PASS-less line and a message under it");
    } else {
        check(o.result == 0xFF && length == 0 && !passed, "failed with a block or a PASS");
    }
    free_images();
    close_files();
    return o;
}

// The data records' bytes placed by their addresses from FE00, as a file
// that passes the checks must load: read leniently, every line that starts
// with ':' up to the end-of-file record.
std::vector<uint8_t> by_address(const std::string &text)
{
    std::vector<uint8_t> window;
    std::vector<bool> set;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] != ':')
            continue;
        std::vector<unsigned> b;
        for (size_t i = 1; i + 1 < line.size() && std::isxdigit((unsigned char)line[i]) &&
                           std::isxdigit((unsigned char)line[i + 1]);
             i += 2)
            b.push_back(unsigned(std::stoul(line.substr(i, 2), nullptr, 16)));
        if (b.size() < 5)
            continue;
        if (b[3] == 1)
            break;
        unsigned address = b[1] << 8 | b[2];
        for (unsigned i = 0; b[3] == 0 && i < b[0] && 4 + i < b.size(); ++i) {
            unsigned offset = address + i - 0xFE00;
            if (offset >= window.size())
                window.resize(offset + 1, 0);
            window[offset] = uint8_t(b[4 + i]);
        }
    }
    return window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TempDir dir;
    std::string text(reinterpret_cast<const char *>(data), size);
    Outcome as_is = load(dir, text);
    // A line end of its own and an empty line after the text change nothing:
    // the file's end ends a line as a line feed does.
    Outcome ended = load(dir, text + "\n\n");
    check(as_is.result == ended.result && as_is.figure == ended.figure &&
              as_is.block == ended.block,
          "a final line feed changed the load");
    // What the checks let pass loads as without them, and holds the code
    // where its addresses put it.
    Outcome checked = load(dir, text, 1);
    if (checked.result == 0) {
        check(checked.figure == as_is.figure && checked.block == as_is.block,
              "the checks changed a load they passed");
        check(checked.block == by_address(text), "passed, but not the code by its addresses");
    }
    return 0;
}
