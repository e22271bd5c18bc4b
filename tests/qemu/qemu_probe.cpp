// qemu_probe: the helper of the QEMU proof, linked statically.
//
//   qemu_probe files DIR             sample burner codes (KELVAROS.B02, ZERO.B02) and
//                                    image into DIR (on the host)
//   qemu_probe ctr                   the keyboard controller's command byte, in hex
//   qemu_probe pci-get DEV REG       16-bit config register of 0000:DEV (sysfs), in hex
//   qemu_probe pci-set DEV REG BYTE  writes one config byte
//   qemu_probe when WHEN[+MS] PID SIGS [FILE]
//                                    once kelvaros PID is unbound (has taken the i8042
//                                    driver), burner (its download has begun) or
//                                    finished (has sent the burner's finish), and MS
//                                    milliseconds later, sends it the signals SIGS
//                                    (numbers, comma-separated, 20 ms apart, 0 for
//                                    none; a leading
//                                    g: its guard first gets SIGKILL, s: SIGSTOP), and
//                                    prints FILE's first line as it was then
//   qemu_probe fifo COMMAND [ARGS...]
//                                    runs COMMAND at the real-time priority of when
//                                    (a shell would wait for the tool's burner phase)
//   qemu_probe keyboard              asks the host for keys ("== send keys 4" on
//                                    standard error) and prints "works (N presses)"
//                                    once the keyboard's input device gave some, or
//                                    "dead" after 8 s (evdev loaded)
//
// ctr touches ports: it runs only inside the virtual machine. when runs at a
// real-time priority above the tool's, so that it acts during the burner
// phase, which the tool spends at SCHED_FIFO.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/io.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../src/maps/ports.h"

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
// keyboard, which takes the stream, answers it with 0xFE. The zero burner
// (all 0x00) is answered byte by byte with 0xFA instead: the download
// passes and the run goes on into the burner phase.
std::string burner_code(bool zero)
{
    std::string out;
    char text[16];
    for (unsigned addr = BURNER_BASE; addr < 0x10000u; addr += 16) {
        unsigned sum = 16 + (addr >> 8) + (addr & 0xFF);
        std::snprintf(text, sizeof text, ":10%04X00", addr);
        out += text;
        for (unsigned i = 0; i < 16; ++i) {
            unsigned b = zero ? 0 : (0x11 + addr + i) & 0xFF;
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

std::string first_line(const std::string &path)
{
    char line[256] = "";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f != nullptr) {
        if (std::fgets(line, sizeof line, f) == nullptr)
            line[0] = '\0';
        std::fclose(f);
    }
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

// Whether the tool's state record holds the text.
bool record_says(const char *text)
{
    char buffer[512];
    std::FILE *f = std::fopen("/run/kelvaros.state", "r");
    if (f == nullptr)
        return false;
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    return std::strstr(buffer, text) != nullptr;
}

const long POLL_US = 1000;
const int POLLS_MAX = 60000;  // a minute

void above_the_tool()
{
    sched_param fifo{};
    fifo.sched_priority = 20;  // above the tool's 10
    if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0)
        std::perror("qemu_probe: SCHED_FIFO");
}

int signal_when(std::string when, long pid, const char *signals, const char *file)
{
    long later_ms = 0;
    size_t plus = when.find('+');
    if (plus != std::string::npos) {
        later_ms = std::atol(when.c_str() + plus + 1);
        when.erase(plus);
    }
    above_the_tool();
    std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0;; ++i) {
        if (kill(pid_t(pid), 0) != 0 || i == POLLS_MAX) {
            std::printf("gone before %s\n", when.c_str());
            return 1;
        }
        bool now = when == "unbound"    ? access("/sys/bus/platform/drivers/i8042/i8042", F_OK) != 0
                   : when == "finished" ? record_says("phase finished")
                                        : first_line(proc + "/oom_score_adj") == "-1000";
        if (now)
            break;
        usleep(POLL_US);
    }
    if (later_ms > 0)
        usleep(useconds_t(later_ms * 1000));
    std::string seen = file != nullptr ? first_line(file) : "";
    if (*signals == 'g' || *signals == 's') {
        int to_guard = *signals++ == 'g' ? SIGKILL : SIGSTOP;
        long guard = std::atol(first_line(proc + "/task/" + std::to_string(pid) + "/children").c_str());
        if (guard > 0)
            kill(pid_t(guard), to_guard);
    }
    for (char *next = const_cast<char *>(signals); *next != '\0';) {
        int sig = int(std::strtol(next, &next, 10));
        if (sig != 0)
            kill(pid_t(pid), sig);
        // Each taken on its own (a second of a kind pending would merge
        // with the first): the tool runs while the probe waits.
        usleep(20000);
        if (*next == ',')
            ++next;
        else if (*next != '\0')
            return 2;  // no list of numbers
    }
    std::printf("%s\n", seen.c_str());
    return 0;
}

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The keyboard's input device (atkbd's), whatever serio port it came on.
std::string keyboard_device()
{
    DIR *d = opendir("/sys/class/input");
    std::string found;
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.compare(0, 5, "event") == 0 &&
            first_line("/sys/class/input/" + name + "/device/name") == "AT Translated Set 2 keyboard")
            found = "/dev/input/" + name;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

// Keys typed through QEMU's monitor reach the kernel's keyboard as key
// presses: the keyboard works.
int keyboard_works()
{
    int fd = -1;
    for (long start = now_ms(); fd < 0 && now_ms() - start < 8000; usleep(100000)) {
        std::string device = keyboard_device();
        if (!device.empty())
            fd = open(device.c_str(), O_RDONLY);
    }
    if (fd < 0) {
        std::printf("dead (no keyboard device)\n");
        return 0;
    }
    std::fprintf(stderr, "== send keys 4\n");
    int presses = 0;
    long start = now_ms(), first = -1;
    while (now_ms() - start < 8000 && (first < 0 || now_ms() - first < 300)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        input_event events[16];
        ssize_t n = read(fd, events, sizeof events);
        for (ssize_t i = 0; i < n / ssize_t(sizeof events[0]); ++i)
            if (events[i].type == EV_KEY && events[i].value == 1) {
                ++presses;
                if (first < 0)
                    first = now_ms();
            }
    }
    close(fd);
    if (presses > 0)
        std::printf("works (%d presses)\n", presses);
    else
        std::printf("dead\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "files" && argc == 3)
        return write_file(std::string(argv[2]) + "/KELVAROS.B02", burner_code(false)) &&
                       write_file(std::string(argv[2]) + "/ZERO.B02", burner_code(true)) &&
                       write_file(std::string(argv[2]) + "/FW.BIN", firmware_image())
                   ? 0
                   : 1;
    if (what == "when" && (argc == 5 || argc == 6))
        return signal_when(argv[2], std::atol(argv[3]), argv[4], argc == 6 ? argv[5] : nullptr);
    if (what == "ctr" && argc == 2)
        return read_command_byte();
    if (what == "keyboard" && argc == 2)
        return keyboard_works();
    if (what == "fifo" && argc >= 3) {
        above_the_tool();
        execvp(argv[2], argv + 2);
        std::perror("qemu_probe: fifo");
        return 127;
    }
    if (what == "pci-get" && argc == 4)
        return pci_get(argv[2], argv[3]);
    if (what == "pci-set" && argc == 5)
        return pci_set(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: qemu_probe files DIR | ctr | pci-get DEV REG | pci-set DEV REG BYTE | "
                         "when unbound|burner|finished[+MS] PID SIGS [FILE] | keyboard\n");
    return 2;
}
