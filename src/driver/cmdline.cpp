// Command line and files.
#include "../flash/flash.h"
#include "../image/image.h"
#include "driver.h"

FileHandle burner_file;
FileHandle fw_file;
uint8_t burner_checks;

namespace {

const RunOptions DEFAULT_OPTIONS = uint16_t(BACKUP_KB_MAX << 8 | OPT_CONFIRM | OPT_CHECKSUM);
const int MAX_ARGC = 5;  // the tool's name and at most four arguments

RunOptions with_mode(RunOptions options, uint8_t mode)
{
    return RunOptions((options & 0xFF00) | mode);
}

RunOptions with_size(RunOptions options, uint8_t kb) { return RunOptions((options & 0x00FF) | kb << 8); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The /S figure, read as strtol reads a decimal number; anything outside
// 1..64 (none, 0, negative, too large) gives the full 64 KB.
uint8_t backup_size(const char *text)
{
    while (is_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value <= BACKUP_KB_MAX)  // saturate: only "too large" matters past 64
            value = value * 10 + uint32_t(*text - '0');
    if (negative || value < 1 || value > BACKUP_KB_MAX)
        return BACKUP_KB_MAX;
    return uint8_t(value);
}

RunOptions apply_switch(RunOptions options, const char *arg)
{
    uint8_t mode = option_mode(options);
    switch (arg[1]) {
    case 'B':
    case 'b':
        return with_mode(options, OPT_BACKUP);
    case 'C':
    case 'c':
        burner_checks = 0;
        return mode == OPT_BACKUP ? options : with_mode(options, mode & ~OPT_CHECKSUM);
    case 'I':
    case 'i':
        return with_mode(options, uint8_t(OPT_INFO | (mode & OPT_CHECKSUM)));
    case 'R':
    case 'r':
        return with_mode(options, uint8_t(OPT_COMPARE | (mode & OPT_CHECKSUM)));
    case 'U':
    case 'u':
        return with_mode(options, uint8_t(OPT_UPDATE | (mode & (OPT_CHECKSUM | OPT_CONFIRM))));
    case 'S':
    case 's':
        return with_size(options, backup_size(arg + 2));
    case 'V':
    case 'v':
        return mode == OPT_BACKUP ? options : with_mode(options, mode & ~OPT_CONFIRM);
    default:
        fail_exit(FAIL_USAGE);
    }
}

// A backup over an existing file goes under a temporary name in the same
// directory and takes the old file's place only once it is complete, so a
// run that fails leaves the old backup as it was. 8.3 names, for DOS.
const char TEMP_BASE[] = "KELVAROS.$";
const size_t TEMP_NAME_SIZE = 256;
const char HEX_DIGITS[] = "0123456789ABCDEF";

char temp_name[TEMP_NAME_SIZE];  // empty: the backup is written under its own name
const char *backup_name;

bool exists(const char *name)
{
    FileHandle file = file_open(name, "r");
    if (file == nullptr)
        return false;
    file_close(file);
    return true;
}

// The first free name KELVAROS.$00 .. KELVAROS.$FF beside the FW-File,
// opened for writing; null when none can be made.
FileHandle open_temp(const char *name)
{
    size_t dir = 0;  // the directory part ends after the last separator
    for (size_t i = 0; name[i] != '\0'; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':')
            dir = i + 1;
    const size_t base = sizeof TEMP_BASE - 1;
    if (dir + base + 3 > TEMP_NAME_SIZE)
        return nullptr;
    for (size_t i = 0; i < dir; ++i)
        temp_name[i] = name[i];
    for (size_t i = 0; i < base; ++i)
        temp_name[dir + i] = TEMP_BASE[i];
    temp_name[dir + base + 2] = '\0';
    for (unsigned n = 0; n < 0x100; ++n) {
        temp_name[dir + base] = HEX_DIGITS[n >> 4];
        temp_name[dir + base + 1] = HEX_DIGITS[n & 0xF];
        if (exists(temp_name))
            continue;  // someone else's file: never touched
        FileHandle file = file_open(temp_name, "wb");
        if (file == nullptr)
            break;
        backup_name = name;
        return file;
    }
    temp_name[0] = '\0';
    return nullptr;
}

// A plain file that can be written goes by way of a temporary file; any
// other (a new one, a device, a link, a read-only file) is opened as it is.
FileHandle open_backup(const char *name, bool existed)
{
    FileHandle old = existed ? file_open(name, "r+b") : nullptr;
    if (old != nullptr) {
        file_close(old);
        FileHandle temp = open_temp(name);
        if (temp != nullptr)
            return temp;
    }
    return file_open(name, "wb");
}

// The overwrite question of a backup into an existing file; whether it exists.
bool confirm_overwrite(const char *name)
{
    if (!exists(name))
        return false;
    out_printf("\nOverwrite %s?(Y/N)", name);
    uint8_t key = key_read();
    if (key == 'N' || key == 'n') {
        con_putc(char(key));
        out_puts("\nExiting ...\n");
        process_exit(1);
    }
    return true;
}

// A compare or an update alongside another mode's switch: whichever came
// last would win, so the operator would get another run than the one
// typed; these command lines get the usage text, in any order. (/B and /I
// together keep their old meaning: the last one wins.)
bool modes_clash(int argc, char **argv)
{
    bool compare = false, update = false, other = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '/')
            continue;
        char letter = char(argv[i][1] & ~0x20);
        compare |= letter == 'R';
        update |= letter == 'U';
        other |= letter == 'B' || letter == 'I';
    }
    return (compare || update) && (other || (compare && update));
}

}  // namespace

uint8_t option_mode(RunOptions options) { return uint8_t(options & 0xFF); }

uint8_t option_backup_kb(RunOptions options) { return uint8_t(options >> 8); }

RunOptions parse_command_line(int argc, char **argv)
{
    RunOptions options = DEFAULT_OPTIONS;
    const char *fw_name = nullptr;
    burner_checks = 1;
    temp_name[0] = '\0';
    if (argc < 2 || argc > MAX_ARGC)
        fail_exit(FAIL_USAGE);
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '/')
            fw_name = argv[i];
        else
            options = apply_switch(options, argv[i]);
    }
    if (fw_name == nullptr || modes_clash(argc, argv))
        fail_exit(FAIL_USAGE);

    if (option_mode(options) == OPT_BACKUP) {
        bool existed = confirm_overwrite(fw_name);
        fw_file = open_backup(fw_name, existed);
    } else {
        fw_file = file_open(fw_name, "rb");
    }
    if (fw_file == nullptr)
        fail_exit(FAIL_IMAGE_OPEN);
    burner_file = file_open(burner_image.name, "r");
    if (burner_file == nullptr)
        fail_exit(FAIL_BURNER_OPEN);
    return options;
}

int16_t close_files(void)
{
    file_close(burner_file);
    int16_t result = fw_file != nullptr ? file_close(fw_file) : 0;
    burner_file = nullptr;
    fw_file = nullptr;
    if (temp_name[0] != '\0') {
        if (result != 0)
            (void)file_remove(temp_name);  // short of its last data: the old file stays
        else if (file_replace(temp_name, backup_name) != 0)
            result = -1;  // the new backup stays under the temporary name
        temp_name[0] = '\0';
    }
    return result;
}

void abandon_backup(void)
{
    if (temp_name[0] == '\0')
        return;
    if (fw_file != nullptr)
        (void)file_close(fw_file);
    fw_file = nullptr;
    (void)file_remove(temp_name);
    temp_name[0] = '\0';
}
