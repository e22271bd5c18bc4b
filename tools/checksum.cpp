// kelvaros-checksum: makes a firmware image's bytes sum to zero modulo 256,
// the check the tool makes before it flashes, by setting one byte.
//
//   kelvaros-checksum [--at OFFSET] IMAGE
//
// The byte set is the image's last one (offset 0xFFFF of a full 64 KB
// image) unless --at names another spare byte (decimal, or hex with 0x).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/hostif/ports.h"
#include "../src/platform/common/image_files.h"

namespace {

int fail(const std::string &message)
{
    std::fprintf(stderr, "kelvaros-checksum: %s\n", message.c_str());
    return 1;
}

bool read_file(const char *name, std::vector<uint8_t> &bytes)
{
    std::FILE *in = std::fopen(name, "rb");
    if (in == nullptr)
        return false;
    uint8_t block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: kelvaros-checksum [--at OFFSET] IMAGE";
    const char *name = nullptr;
    const char *at_text = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--at") == 0 && i + 1 < argc)
            at_text = argv[++i];
        else if (argv[i][0] != '-' && name == nullptr)
            name = argv[i];
        else
            return fail(usage);
    }
    if (name == nullptr)
        return fail(usage);

    std::vector<uint8_t> image;
    if (!read_file(name, image))
        return fail(std::string("cannot read ") + name + ": " + std::strerror(errno));
    if (image.empty())
        return fail(std::string(name) + " is empty");
    // The tool flashes 64 KB at most but sums the whole file: a longer file
    // cannot be made right by one byte that gets flashed.
    if (image.size() > FLASH_SIZE)
        return fail(std::string(name) + " is longer than the 64 KB flash");

    size_t at = image.size() - 1;
    if (at_text != nullptr) {
        char *end = nullptr;
        unsigned long value = std::strtoul(at_text, &end, 0);
        if (end == at_text || *end != '\0' || value >= image.size())
            return fail(std::string("--at ") + at_text + " is not an offset inside " + name);
        at = value;
    }

    uint8_t before = image[at];
    set_checksum_byte(image, at);
    if (!write_file(name, std::string(image.begin(), image.end())))
        return fail(std::string("cannot write ") + name + ": " + std::strerror(errno));
    std::printf("%s: byte 0x%05zX set from 0x%02X to 0x%02X; the bytes sum to zero\n", name, at,
                before, image[at]);
    return 0;
}
