// qemu_probe: the helper of the QEMU proof, linked statically.
//
//   qemu_probe files DIR             sample burner code and image into DIR (on the host)
//   qemu_probe ctr                   the keyboard controller's command byte, in hex
//   qemu_probe pci-get DEV REG       16-bit config register of 0000:DEV (sysfs), in hex
//   qemu_probe pci-set DEV REG BYTE  writes one config byte
//
// ctr touches ports: it runs only inside the virtual machine.
#include <sys/io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../src/hostif/ports.h"

namespace {

// Polls before a wait is given up; the emulated controller answers at once.
const int PROBE_POLLS = 1000000;

bool wait_status(uint8_t mask, uint8_t want)
{
    for (int i = 0; i < PROBE_POLLS; ++i)
        if ((inb(KBC_STATUS) & mask) == want)
            return true;
    return false;
}

int read_command_byte()
{
    if (ioperm(KBC_DATA, KBC_STATUS - KBC_DATA + 1, 1) != 0) {
        std::perror("qemu_probe: ioperm");
        return 1;
    }
    // Replies of the emulated keyboard may still wait in the output buffer.
    for (int i = 0; i < 256 && (inb(KBC_STATUS) & STATUS_OBF); ++i)
        (void)inb(KBC_DATA);
    if (!wait_status(STATUS_IBF, 0))
        return 1;
    outb(KBC_CMD_READ_CTR, KBC_STATUS);
    if (!wait_status(STATUS_OBF, STATUS_OBF))
        return 1;
    std::printf("%02x\n", inb(KBC_DATA));
    return 0;
}

std::string config_path(const char *dev) { return std::string("/sys/bus/pci/devices/0000:") + dev + "/config"; }

int pci_get(const char *dev, const char *reg)
{
    std::FILE *f = std::fopen(config_path(dev).c_str(), "rb");
    unsigned char b[2];
    if (f == nullptr || std::fseek(f, std::strtol(reg, nullptr, 16), SEEK_SET) != 0 ||
        std::fread(b, 1, 2, f) != 2)
        return 1;
    std::fclose(f);
    std::printf("%04x\n", b[0] | b[1] << 8);
    return 0;
}

int pci_set(const char *dev, const char *reg, const char *value)
{
    std::FILE *f = std::fopen(config_path(dev).c_str(), "r+b");
    unsigned char b = (unsigned char)std::strtol(value, nullptr, 16);
    if (f == nullptr || std::fseek(f, std::strtol(reg, nullptr, 16), SEEK_SET) != 0 ||
        std::fwrite(&b, 1, 1, f) != 1 || std::fclose(f) != 0)
        return 1;
    return 0;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    return f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
           std::fclose(f) == 0;
}

// Burner code filling the controller's window 0xFE00-0xFFFF in 16-byte
// records. Its first byte is no keyboard command, so QEMU's emulated
// keyboard, which takes the stream, answers it with 0xFE.
std::string burner_code()
{
    std::string out;
    char text[16];
    for (unsigned addr = BURNER_BASE; addr < 0x10000u; addr += 16) {
        unsigned sum = 16 + (addr >> 8) + (addr & 0xFF);
        std::snprintf(text, sizeof text, ":10%04X00", addr);
        out += text;
        for (unsigned i = 0; i < 16; ++i) {
            unsigned b = (0x11 + addr + i) & 0xFF;
            sum += b;
            std::snprintf(text, sizeof text, "%02X", b);
            out += text;
        }
        std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += text;
    }
    return out + ":00000001FF\n";
}

// A 64 KB image with a version tag whose bytes sum to zero.
std::string firmware_image()
{
    std::string image(FLASH_SIZE, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + 3);
    const char tag[] = "$Rev: 1.07 $";
    std::memcpy(&image[64], tag, sizeof tag - 1);
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < image.size(); ++i)
        sum += (unsigned char)image[i];
    image.back() = char(0x100 - (sum & 0xFF));
    return image;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "files" && argc == 3)
        return write_file(std::string(argv[2]) + "/KELVAROS.B02", burner_code()) &&
                       write_file(std::string(argv[2]) + "/FW.BIN", firmware_image())
                   ? 0
                   : 1;
    if (what == "ctr" && argc == 2)
        return read_command_byte();
    if (what == "pci-get" && argc == 4)
        return pci_get(argv[2], argv[3]);
    if (what == "pci-set" && argc == 5)
        return pci_set(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: qemu_probe files DIR | ctr | pci-get DEV REG | pci-set DEV REG BYTE\n");
    return 2;
}
