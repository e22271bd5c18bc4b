// Command line and files.
#include "../flash/flash.h"
#include "../image/image.h"
#include "driver.h"

FileHandle burner_file;
FileHandle fw_file;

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
        return mode == OPT_BACKUP ? options : with_mode(options, mode & ~OPT_CHECKSUM);
    case 'I':
    case 'i':
        return with_mode(options, uint8_t(OPT_INFO | (mode & OPT_CHECKSUM)));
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

// The overwrite question of a backup into an existing file.
void confirm_overwrite(const char *name)
{
    FileHandle existing = file_open(name, "r");
    if (existing == nullptr)
        return;
    file_close(existing);
    out_printf("\nOverwrite %s?(Y/N)", name);
    uint8_t key = key_read();
    if (key == 'N' || key == 'n') {
        con_putc(char(key));
        out_puts("\nExiting ...\n");
        process_exit(1);
    }
}

}  // namespace

uint8_t option_mode(RunOptions options) { return uint8_t(options & 0xFF); }

uint8_t option_backup_kb(RunOptions options) { return uint8_t(options >> 8); }

RunOptions parse_command_line(int argc, char **argv)
{
    RunOptions options = DEFAULT_OPTIONS;
    const char *fw_name = nullptr;
    if (argc < 2 || argc > MAX_ARGC)
        fail_exit(FAIL_USAGE);
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '/')
            fw_name = argv[i];
        else
            options = apply_switch(options, argv[i]);
    }
    if (fw_name == nullptr)
        fail_exit(FAIL_USAGE);

    if (option_mode(options) == OPT_BACKUP) {
        confirm_overwrite(fw_name);
        fw_file = file_open(fw_name, "wb");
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
    int16_t result = file_close(fw_file);
    burner_file = nullptr;
    fw_file = nullptr;
    return result;
}
