// libFuzzer target: a whole flash, backup, compare or update run against a controller whose
// answers the fuzzer bends. The device in front of ports 0x60/0x64/0x62/0x66
// is an instant, honest controller until the input's perturbations strike:
// a status or data byte replaced, an input buffer held busy, a reply held
// back, a write dropped, a spurious byte queued, its flash or address
// disturbed. With no perturbations left it answers honestly, so a run can
// still get to its end and the success paths are explored too.
//
// What the oracle may rely on: a hostile device can make the tool believe
// anything about the device's own flash (it can answer every read with
// whatever verifies), so a success is never judged by the device's state.
// It is judged by what the tool told the device: the burner commands the
// host wrote, played through a faithful burner, must leave the image in
// the flash; the download the host wrote must be the burner code with its
// checksum; the host must have programmed only after it read 65,536 blank
// bytes since its last erase, and its last pass must have read the image
// back; a backup must hold exactly the bytes the device answered; a
// compare sends no burner command but set-address, read and finish, and its
// verdict (status 0 or 2, the first difference and the count on the screen)
// is that of the bytes the device answered against the image; an update
// erases only after a whole copy of what the device answered in the pass
// before the erase is in its saved file, and says "already holds" only
// without an erase or a program command. And
// the host must keep the handshake: it writes to the burner only after
// seeing its input buffer empty and reads only after seeing output, however
// the device behaves; it sends no burner command unless it read the
// acceptance byte after a complete download; it hands the keyboard back
// with a command byte that the device gave.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostile_controller.h"
#include "steps/image.h"
#include "platform/common/image_files.h"
#include "platform/dos_cpu/dos_cpu.h"
#include "sim_harness.h"

using namespace hostile;

namespace {

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

const size_t IMAGE_LENGTHS[] = {1, 37, 256, 4096};
const uint16_t BURNER_LAST[] = {0xFE00, 0xFE02, 0xFEFF, 0xFFFF};  // L = 1, 3, 256, 512
const char *const BACKUP_SIZES[] = {"/S1", "/S2", "/S64", "/S3"};
const char *const CHIPSETS[] = {"ich9", "no-pci", "mcp79", "unknown"};

std::vector<uint8_t> expected_stream(const std::vector<uint8_t> &burner)
{
    std::vector<uint8_t> s(burner);
    set_checksum_byte(s, s.size() - 1);
    return s;
}

// The burner block as the loader fills it from burner_hex's records.
std::vector<uint8_t> burner_block(uint16_t last)
{
    std::vector<uint8_t> block;
    for (uint32_t a = BURNER_BASE; a <= last; ++a)
        block.push_back(uint8_t(0x11 + a));
    return block;
}

bool screen_shows(const std::string &text)
{
    for (int r = 1; r <= CON_ROWS; ++r)
        if (screen_row(r).find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TempDir dir;
    // KELVAROS_FUZZ_DOS_PROGRAM=KELVAROS.COM: the shipped program on the
    // emulated CPU takes the runs in place of the native core.
    static const std::string program =
        std::getenv("KELVAROS_FUZZ_DOS_PROGRAM") ? std::getenv("KELVAROS_FUZZ_DOS_PROGRAM") : "";
    if (size < 2)
        return 0;
    uint8_t setup = data[0], variant = data[1];
    bool backup = setup & 1;
    bool ask = setup & 2;
    bool compare = !backup && (variant & 8);
    bool update = !backup && !compare && (variant & 32);
    size_t image_length = IMAGE_LENGTHS[(setup >> 2) & 3];
    uint16_t burner_last = BURNER_LAST[(setup >> 4) & 3];
    const char *backup_size = BACKUP_SIZES[setup >> 6];
    // An image of one repeated byte cannot tell a wandering address from a
    // right one: the oracle must hold there too.
    std::vector<uint8_t> image =
        variant & 1 ? std::vector<uint8_t>(image_length, 0x00) : zero_sum_image(image_length);

    std::vector<Perturbation> perturbations;
    uint64_t at = 0;
    for (size_t i = 2; i + 4 <= size; i += 4) {
        uint8_t op = data[i + 2];
        at += uint64_t(data[i] | data[i + 1] << 8) << (op >> 4);
        perturbations.push_back(Perturbation{at, Kind((op & 0x0F) % KIND_COUNT), data[i + 3]});
    }

    dir.write(BURNER_FILE_NAME, burner_hex(BURNER_BASE, burner_last));
    dir.write("fw.bin", image);
    std::remove(dir.file("backup.bin").c_str());
    std::remove(dir.file("KVOLD000.BIN").c_str());
    SimConfig config;
    config.dir = dir.path();
    config.chipset = CHIPSETS[(variant >> 1) & 3];
    config.keys = "y";
    sim_reset(config);
    auto device = std::make_shared<HostileController>(perturbations);
    if ((compare || update) && (variant & 16))  // a controller that holds the image, unless bent
        std::copy(image.begin(), image.end(), device->flash.begin());
    sim().devices.insert(sim().devices.begin(), device);

    std::vector<std::string> args{"KELVAROS"};
    if (backup) {
        args.insert(args.end(), {"/B", backup_size, "backup.bin"});
    } else if (compare) {
        args.insert(args.end(), {"/R", "fw.bin"});
    } else {
        if (update)
            args.push_back("/U");
        if (!ask)
            args.push_back("/V");
        args.push_back("fw.bin");
    }
    int status = program.empty() ? sim_run(args) : dos_cpu_run(program, args);

    check(status == 0 || status == 1 || status == 255 || (compare && status == 2),
          "an exit status the tool has no path for");
    check(!sim().keys_ran_out, "waited for a second answer");
    check(sim().interrupts_enabled, "left the processor's interrupts off");
    check(device->last_kbc_command == KBC_CMD_ENABLE_KBD,
          "the keyboard interface was not enabled last");
    // The hand-back writes only a command byte the controller gave: its
    // answer to 0x20 that agrees with the start of the run outside the bits
    // the tool moves, or the start's own, with the interrupt bits and the
    // system flag set. Without a first answer nothing is written and the
    // run ends before the download.
    const uint8_t RESTORED = CTR_KBD_INT | CTR_AUX_INT | CTR_SYS_FLAG;
    const uint8_t MOVED = RESTORED | CTR_KBD_DISABLE;
    if (device->first_ctr_reply < 0) {
        check(device->last_command_byte < 0, "a command byte written that the controller never gave");
        check(status == 1 && device->stream.empty(), "a run without a command byte went on");
    } else {
        check(device->last_command_byte >= 0, "the command byte was taken and never given back");
        uint8_t last = uint8_t(device->last_command_byte);
        check((last & RESTORED) == RESTORED, "the command byte was not restored");
        check(((last ^ device->first_ctr_reply) & ~MOVED) == 0,
              "the restored command byte disagrees with the start of the run");
        bool given = false;
        for (uint8_t r : device->ctr_replies)
            given |= (r | RESTORED) == last;
        check(given, "the restored command byte is none the controller gave");
    }
    if (device->burner_commands)
        check(device->accepted == expected_stream(burner_block(burner_last)),
              "burner commands after a download that was not the burner code");

    if (compare) {
        for (int c = 0; c < 256; ++c)
            check(!device->command_sent[c] || c == BURNER_SET_ADDR || c == BURNER_READ ||
                      c == BURNER_FINISH,
                  "a compare sent the burner more than reads");
        check(status != 255, "a compare whose read-only file failed to close");
        const std::vector<uint8_t> &got = device->dump_replies;
        if (status == 0)
            check(got == image, "identical, but the controller answered other bytes");
        if (status == 2) {
            check(got.size() == image.size() && got != image,
                  "different, but not after reading the image's length");
            size_t first = FLASH_SIZE, count = 0;
            for (size_t i = 0; i < image.size() && i < got.size(); ++i)
                if (got[i] != image[i]) {
                    first = std::min(first, i);
                    ++count;
                }
            char text[48] = "";
            if (first < image.size())
                std::snprintf(text, sizeof text, "%04zX exp:%02X ret:%02X diff:%05zX FAIL", first,
                              image[first], got[first], count);
            check(first < image.size() && screen_shows(text),
                  "the screen does not show the first difference and the count");
        }
        bool pass = false;
        for (int r = 1; r <= CON_ROWS; ++r) {
            std::string row = screen_row(r);
            pass |= row.find("Comparing with FW file") != std::string::npos &&
                    row.size() >= 4 && row.compare(row.size() - 4, 4, "PASS") == 0;
        }
        check(pass == (status == 0), "PASS shown and exit status disagree");
        std::string now = dir.read("fw.bin");
        check(now == std::string(image.begin(), image.end()), "the FW-File was modified");
    } else if (!backup) {
        bool success = screen_shows("Flashing successfully !!!");
        bool already = update && screen_shows("The controller already holds this firmware");
        check(success + already == (status == 0), "success shown and exit status disagree");
        if (update) {
            check(status == 0 || status == 1, "an update's exit status is 0 or 1");
            std::string saved = dir.exists("KVOLD000.BIN") ? dir.read("KVOLD000.BIN") : "";
            check(saved.empty() || saved.size() == FLASH_SIZE, "a saved copy that is not whole");
            check(!device->told_erased ||
                      saved == std::string(device->replies_before_erase.begin(),
                                           device->replies_before_erase.end()),
                  "erased without a whole copy of what the controller answered");
            check(!already || (!device->command_sent[BURNER_ERASE] &&
                               !device->command_sent[BURNER_PROGRAM] && device->dump_replies == image),
                  "already there, but not as the controller answered, or written to");
        }
        if (success) {
            std::vector<uint8_t> want(FLASH_SIZE, FLASH_BLANK);
            std::copy(image.begin(), image.end(), want.begin());
            check(device->told_erased && device->told == want,
                  "success, but the host did not tell the device to hold the image");
            check(device->programmed_on_blank,
                  "success, but the host programmed without proving the flash blank");
            check(device->dump_replies == image,
                  "success, but the last pass did not read the image back");
        }
        std::string now = dir.read("fw.bin");
        check(now == std::string(image.begin(), image.end()), "the FW-File was modified");
    } else if (status == 0) {
        size_t kb = backup_size == std::string("/S64") ? 64 : size_t(backup_size[2] - '0');
        std::string file = dir.read("backup.bin");
        check(file.size() == kb * 1024, "a complete backup of the wrong length");
        check(file == std::string(device->dump_replies.begin(), device->dump_replies.end()),
              "the backup is not what the controller answered");
    }
    return 0;
}
