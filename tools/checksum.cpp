// kelvaros-checksum: makes a firmware image's bytes sum to zero modulo 256,
// the check the tool makes before it flashes, by setting one byte; or,
// with --check, only says whether they do.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/maps/ports.h"
#include "../src/platform/common/image_files.h"
#include "../src/seam/platform.h"

namespace {

// Printed with fputs, not as a printf format, so a percent sign added here would need no doubling.
const char USAGE[] =
    "Usage: kelvaros-checksum [--at OFFSET] IMAGE\n"
    "       kelvaros-checksum --check IMAGE\n"
    "Make IMAGE's bytes sum to zero modulo 256, as KELVAROS demands before it\n"
    "flashes, by setting one byte: the last (offset 0xFFFF of a 64 KB image),\n"
    "or the spare byte at OFFSET. Images longer than the 64 KB flash are refused.\n"
    "\n"
    "  --at OFFSET  the byte to set: decimal (0 to 65535), or hexadecimal after\n"
    "               0x (0x0 to 0xFFFF), counted from the image's first byte\n"
    "  --check      change nothing: say whether the bytes sum to zero\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit status: 0 the sum is zero (made so, or found so by --check), 1 --check\n"
    "found another sum, 2 an error (usage, a file that cannot be read or\n"
    "written, an offset outside the image).\n"
    "The manual page kelvaros-checksum(1) tells the rest.\n";

// Kept apart from EXIT_ERROR so that a script running --check can tell a wrong sum from a file
// that could not be read.
const int EXIT_UNBALANCED = 1;
const int EXIT_ERROR = 2;

// Hands back the exit status, so main can report and leave in one return statement.
int fail(const std::string &message)
{
    std::fprintf(stderr, "kelvaros-checksum: %s\n", message.c_str());
    return EXIT_ERROR;
}

int usage_error(const std::string &message)
{
    return fail(message + " (kelvaros-checksum --help tells the usage)");
}

// Appends to bytes without clearing them first. On false they may hold part of the file, so the
// caller must drop them.
bool read_file(const char *name, std::vector<uint8_t> &bytes)
{
    std::FILE *in = std::fopen(name, "rb");
    if (in == nullptr)
        return false;
    uint8_t block[4096];
    size_t n;
    // A short block adds only its n bytes. Zero ends the loop both at end of file and on a read
    // error; ferror below tells the two apart.
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

// Decimal, or hexadecimal after 0x: never octal, so 010 is ten.
bool parse_offset(const char *text, unsigned long *value)
{
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    // strtoul alone would take these: no digits give 0, leading spaces are skipped, and "-1" wraps
    // to a huge value. A bare "0x" stops here too.
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ')
        return false;
    char *end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an older error would look like one.
    // The test of *end refuses trailing text, as in "12k".
    errno = 0;
    *value = std::strtoul(digits, &end, hex ? 16 : 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        // Flushing here brings a failed write, such as a full disk, into the exit status.
        return std::fflush(stdout) == 0 ? 0 : EXIT_ERROR;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("kelvaros-checksum (KELVAROS) " KELVAROS_VERSION "\n" KELVAROS_COPYRIGHT "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : EXIT_ERROR;
    }
    const char *name = nullptr;
    const char *at_text = nullptr;
    bool check = false, names = false;
    // After "--" a name may begin with a dash. A final --at with no value falls through to the
    // unknown option error; of several --at, the last wins.
    for (int i = 1; i < argc; ++i) {
        if (!names && std::strcmp(argv[i], "--") == 0)
            names = true;
        else if (!names && std::strcmp(argv[i], "--at") == 0 && i + 1 < argc)
            at_text = argv[++i];
        else if (!names && std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (!names && argv[i][0] == '-')
            return usage_error(std::string("unknown option ") + argv[i]);
        else if (name == nullptr)
            name = argv[i];
        else
            return usage_error("one IMAGE only");
    }
    if (name == nullptr)
        return usage_error("no IMAGE named");
    if (check && at_text != nullptr)
        return usage_error("--check changes nothing: --at has no place beside it");

    std::vector<uint8_t> image;
    if (!read_file(name, image))
        return fail(std::string("cannot read ") + name + ": " + std::strerror(errno));
    // Must come before size() - 1 below, which would wrap around on an empty image.
    if (image.empty())
        return fail(std::string(name) + " is empty");
    // The tool flashes 64 KB at most but sums the whole file: a longer file
    // cannot be made right by one byte that gets flashed.
    if (image.size() > FLASH_SIZE)
        return fail(std::string(name) + " is longer than the 64 KB flash");

    if (check) {
        uint8_t sum = byte_sum(image);
        if (sum == 0) {
            std::printf("%s: the bytes sum to zero\n", name);
            return 0;
        }
        std::printf("%s: the bytes sum to 0x%02X, not zero\n", name, sum);
        return EXIT_UNBALANCED;
    }

    size_t at = image.size() - 1;
    if (at_text != nullptr) {
        unsigned long value = 0;
        // The bound is the image's own size, not the flash's: a 16-byte image takes offsets 0 to
        // 15.
        if (!parse_offset(at_text, &value) || value >= image.size())
            return fail(std::string("--at ") + at_text + " is not an offset inside " + name);
        at = value;
    }

    uint8_t before = image[at];
    // For bytes 10 20 05 (hex) and the last offset, the sum is 35, and 05 - 35 wraps to D0; 10 +
    // 20 + D0 = 100, which is zero modulo 256. An image already in balance keeps its byte but is
    // still written.
    set_checksum_byte(image, at);
    if (!write_file(name, std::string(image.begin(), image.end())))
        return fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
    std::printf("%s: byte 0x%05zX set from 0x%02X to 0x%02X; the bytes sum to zero\n", name, at,
                before, image[at]);
    return 0;
}
