// libFuzzer target: the command line and the opening of the two files, on
// a directory that holds an image, an old backup and (unless the input says
// otherwise) the burner code file. The input's first byte is the key typed
// at an overwrite question and picks the directory's make-up; the rest is
// split at NUL bytes into the arguments.
//
// The parse is checked against a plain reading of the rules, with the C
// library's strtol for /S; beyond that: the process ends only through the
// usage text, a wildcard refused, an open failure, a refused backup or a
// refused overwrite, each with status 1 (or a key script that ran out at
// the question, status 3); no file but a backup's own temporary file is
// made, and what ends the parse leaves every file as it was.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "maps/switches.h"
#include "hostile_controller.h"
#include "steps/image.h"
#include "sim_harness.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_cmdline: %s\n", what);
        std::abort();
    }
}

enum Outcome { USAGE, NOT_A_FILE, IMAGE_OPEN, BURNER_OPEN, BACKUP_REFUSED, REFUSED, NO_KEY, PARSED };

struct Expected {
    Outcome outcome = PARSED;
    RunOptions options = 0x4030;
    std::string fw_name;
    bool asked = false;
};

// The letters come from the tool's switch table; what each does is this
// model's own reading of the rules, so a new row fails here until the
// model knows it too.
bool switch_letter_known(char c) { return switch_row(c) != nullptr; }

// A switch argument's switches: a '/' inside it starts the next one.
std::vector<std::string> switch_parts(const std::string &arg)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < arg.size()) {
        size_t next = arg.find('/', start + 1);
        parts.push_back(arg.substr(start, next == std::string::npos ? std::string::npos : next - start));
        start = next == std::string::npos ? arg.size() : next;
    }
    return parts;
}

uint8_t size_of(const std::string &text)
{
    long v = std::strtol(text.c_str(), nullptr, 10);
    return v >= 1 && v <= 64 ? uint8_t(v) : 64;
}

bool is_plain_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_there(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// What "wb" does with a name in the scratch directory: a plain file is
// truncated, a missing one made; a directory or an impossible name fails.
bool opens_for_writing(const std::string &name, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    return !name.empty() && name.size() <= 255;
}

Expected model(const std::vector<std::string> &args, uint8_t key, bool burner_present)
{
    Expected e;
    if (args.empty() || args.size() > 4) {
        e.outcome = USAGE;
        return e;
    }
    uint8_t mode = 0x30, kb = 64;
    bool have_name = false, compare = false, update = false, backup_or_info = false;
    for (const std::string &arg : args) {
        if (arg.empty() || arg[0] != '/') {
            e.fw_name = arg;
            have_name = true;
            continue;
        }
        for (const std::string &a : switch_parts(arg)) {
            char c = a.size() > 1 ? a[1] : '\0';
            if (!switch_letter_known(c)) {
                e.outcome = USAGE;
                return e;
            }
            switch (c | 0x20) {
            case 'b': mode = 0x04; break;
            case 'c': if (mode != 0x04) mode &= uint8_t(~0x20); break;
            case 'i': mode = uint8_t(0x40 | (mode & 0x20)); break;
            case 'r': mode = uint8_t(0x08 | (mode & 0x20)); break;
            case 's': kb = size_of(a.substr(2)); break;
            case 'u': mode = uint8_t(0x80 | (mode & 0x30)); break;
            case 'v': if (mode != 0x04) mode &= uint8_t(~0x10); break;
            default: check(false, "a switch of the table that this model does not know");
            }
            compare |= (c | 0x20) == 'r';
            update |= (c | 0x20) == 'u';
            backup_or_info |= (c | 0x20) == 'b' || (c | 0x20) == 'i';
        }
    }
    // A compare or an update with another mode's switch is no run at all.
    if (!have_name || ((compare || update) && (backup_or_info || (compare && update)))) {
        e.outcome = USAGE;
        return e;
    }
    e.options = RunOptions(kb << 8 | mode);
    // A wildcard names no one file on the simulated PC's DOS disk.
    if (e.fw_name.find_first_of("?*") != std::string::npos) {
        e.outcome = NOT_A_FILE;
        return e;
    }
    std::string path = sim_path(e.fw_name);
    if (mode == 0x04) {
        // The burner file is never a backup's, there or not.
        if (e.fw_name == BURNER_FILE_NAME) {
            e.outcome = BACKUP_REFUSED;
            return e;
        }
        // Y answers yes; N, Esc and Ctrl-C no; any other key is passed over
        // and the question waits for the next, which this one-key script
        // does not have.
        e.asked = is_there(path);
        bool yes = key == 'Y' || key == 'y';
        if (e.asked && (key == 'N' || key == 'n' || key == 0x1B || key == 0x03)) {
            e.outcome = REFUSED;
            return e;
        }
        if (e.asked && !yes) {
            e.outcome = NO_KEY;
            return e;
        }
        if (!opens_for_writing(e.fw_name, path)) {
            e.outcome = IMAGE_OPEN;
            return e;
        }
    } else if (!is_plain_file(path)) {
        e.outcome = IMAGE_OPEN;
        return e;
    }
    if (!burner_present)
        e.outcome = BURNER_OPEN;
    return e;
}

std::map<std::string, std::string> snapshot(const TempDir &dir, const char *const *names)
{
    std::map<std::string, std::string> files;
    for (; *names != nullptr; ++names)
        if (dir.exists(*names))
            files[*names] = dir.read(*names);
    return files;
}

const char *const NAMES[] = {"KELVAROS.B02", "fw.bin", "old.bin", "new.bin", nullptr};

bool known(const std::string &name)
{
    for (const char *const *n = NAMES; *n != nullptr; ++n)
        if (name == *n)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TempDir dir;
    if (size < 1)
        return 0;
    uint8_t key = data[0];
    bool burner_present = (key & 0x80) == 0;

    std::vector<std::string> args;
    std::string arg;
    bool any = false;
    for (size_t i = 1; i < size; ++i) {
        any = true;
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
            continue;
        }
        arg += char(data[i]);
    }
    if (any)
        args.push_back(arg);
    // File operands stay inside the scratch directory: a '/' in a name would
    // reach the host's own files. In a switch argument it glues the next
    // switch on.
    for (std::string &a : args)
        if (a.empty() || a[0] != '/')
            for (char &c : a)
                if (c == '/')
                    c = '_';
    if (args.size() > 6)
        args.resize(6);

    std::remove(dir.file("new.bin").c_str());
    if (burner_present)
        dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFE3F));
    else
        std::remove(dir.file("KELVAROS.B02").c_str());
    dir.write("fw.bin", zero_sum_image(300));
    dir.write("old.bin", std::string("an old backup"));
    mkdir(dir.file("sub").c_str(), 0755);  // a directory is no file to open

    SimConfig config;
    config.dir = dir.path();
    config.keys = std::string(1, char(key));
    sim_reset(config);
    // An instant controller: the restore of every failure exit costs no
    // time-outs, so the fuzzer spends its time on command lines.
    sim().devices.insert(sim().devices.begin(),
                         std::make_shared<hostile::HostileController>(
                             std::vector<hostile::Perturbation>()));
    Expected e = model(args, key, burner_present);
    auto before = snapshot(dir, NAMES);

    images_start();
    std::vector<std::string> full{"KELVAROS"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    RunOptions options = 0;
    int status = sim_call([&] { options = parse_command_line(int(full.size()), argv.data()); });

    const std::string &out = sim_process().stdout_text;
    check(sim().key_pos == (e.asked ? 1u : 0u), "a key was read without the question, or not");
    switch (e.outcome) {
    case USAGE:
        check(status == 1 && out.find("\tUsage: KELVAROS FW-File\n") != std::string::npos,
              "no usage text");
        break;
    case NOT_A_FILE:
        check(status == 1 && out.find("\nFW-File " + e.fw_name + " is a wildcard, not a file name !\n") !=
                                 std::string::npos,
              "no wildcard refusal");
        break;
    case IMAGE_OPEN:
        check(status == 1 && out.find("\nFirmware image file open failure !\n") != std::string::npos,
              "no image open failure");
        break;
    case BURNER_OPEN:
        check(status == 1 &&
                  out.find("\nFirmware burner code (KELVAROS.B02) open failure !\n") !=
                      std::string::npos,
              "no burner open failure");
        break;
    case BACKUP_REFUSED:
        check(status == 1 && out.find("\nBackup refused: ") != std::string::npos,
              "no refusal of the backup");
        break;
    case REFUSED:
        check(status == 1 && out.find("\nExiting ...\n") != std::string::npos, "no refusal");
        break;
    case NO_KEY:
        check(status == SIM_EXIT_NO_KEY, "a key that answers nothing ended the question");
        break;
    case PARSED:
        check(status == -1, "the parse ended the process");
        check(options == e.options, "wrong option word");
        check(fw_file != nullptr && burner_file != nullptr, "a file is not open");
        break;
    }
    if (e.asked)
        check(out.find("\nOverwrite " + e.fw_name + "?(Y/N)") != std::string::npos,
              "the question does not name the file");
    sim_end_process();

    // No file is touched by the parse: a backup past its question goes to
    // an empty temporary file beside its name (new or old), which a failure
    // exit removes; the name itself waits for a complete backup.
    bool wrote = (e.options & 0xFF) == 0x04 && (e.outcome == PARSED || e.outcome == BURNER_OPEN);
    auto after = snapshot(dir, NAMES);
    for (const char *const *n = NAMES; *n != nullptr; ++n) {
        bool own = wrote && sim_path(e.fw_name) == dir.file(*n);
        check(before.count(*n) == after.count(*n) && before[*n] == after[*n],
              "a file that the run must not touch changed");
        if (own) {
            bool temp = dir.exists("KELVAROS.$00");
            check(temp == (e.outcome == PARSED), "no temporary file, or one left by a failure");
            check(!temp || dir.read("KELVAROS.$00").empty(), "the temporary file is not empty");
        }
    }
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name != "sub" && !known(name))
            std::filesystem::remove_all(entry.path());
    }
    return 0;
}
