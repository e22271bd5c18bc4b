// Command line and files.
#include "../flash/flash.h"
#include "../image/image.h"
#include "driver.h"
#include "switches.h"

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

// ---------------------------------------------------------------------------
// The switches
// ---------------------------------------------------------------------------

uint16_t switch_backup(uint16_t options, const char *) { return with_mode(options, OPT_BACKUP); }

uint16_t switch_size(uint16_t options, const char *text) { return with_size(options, backup_size(text)); }

uint16_t switch_compare(uint16_t options, const char *)
{
    return with_mode(options, uint8_t(OPT_COMPARE | (option_mode(options) & OPT_CHECKSUM)));
}

// In every mode it turns the burner file's checks off too.
uint16_t switch_no_checks(uint16_t options, const char *)
{
    burner_checks = 0;
    uint8_t mode = option_mode(options);
    return mode == OPT_BACKUP ? options : with_mode(options, mode & ~OPT_CHECKSUM);
}

uint16_t switch_info(uint16_t options, const char *)
{
    return with_mode(options, uint8_t(OPT_INFO | (option_mode(options) & OPT_CHECKSUM)));
}

uint16_t switch_no_question(uint16_t options, const char *)
{
    uint8_t mode = option_mode(options);
    return mode == OPT_BACKUP ? options : with_mode(options, mode & ~OPT_CONFIRM);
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

// A compare alongside a backup or an image-information run: whichever
// came last would win, so the operator would get another run than the one
// typed; these command lines get the usage text, in either order.
bool modes_clash(int argc, char **argv)
{
    bool compare = false, other = false;
    for (int i = 1; i < argc; ++i) {
        const char *at = argv[i], *text;
        char letter;
        while (switch_next(&at, &letter, &text)) {
            const SwitchRow *row = switch_row(letter);
            uint8_t selects = row != nullptr ? row->selects : 0;
            compare |= selects == RUN_COMPARE;
            other |= selects != 0 && selects != RUN_COMPARE;
        }
    }
    return compare && other;
}

// Every switch of one argument, in order; the usage text at the first that
// is not known ("/" alone included), whatever came before.
RunOptions apply_switches(RunOptions options, const char *arg)
{
    const char *text;
    char letter;
    while (switch_next(&arg, &letter, &text)) {
        const SwitchRow *row = switch_row(letter);
        if (row == nullptr)
            fail_exit(FAIL_USAGE);
        options = row->apply(options, text);
    }
    return options;
}

}  // namespace

// ---------------------------------------------------------------------------
// The switch table, in the order of the help texts
// ---------------------------------------------------------------------------

const SwitchRow SWITCHES[] = {
    {'B', "", OPT_BACKUP, RUN_BACKUP, RUN_BACKUP, "back the flash up into FW-File", switch_backup},
    {'S', "nn", 0, 0, RUN_BACKUP, "backup size in KB, 1 to 64 (default 64)", switch_size},
    {'R', "", OPT_COMPARE, RUN_COMPARE, RUN_COMPARE,
     "compare the flash with FW-File, reading only (not with /B, /I)", switch_compare},
    {'C', "", OPT_CHECKSUM, 0, RUN_FLASH | RUN_BACKUP | RUN_COMPARE | RUN_INFO,
     "no byte-sum check of the image, no checks of KELVAROS.B02", switch_no_checks},
    {'I', "", OPT_INFO, RUN_INFO, RUN_INFO, "show the image's version only", switch_info},
    {'V', "", OPT_CONFIRM, 0, RUN_FLASH, "no confirmation question", switch_no_question},
};
const size_t SWITCH_COUNT = sizeof SWITCHES / sizeof SWITCHES[0];

const SwitchRow *switch_row(char letter)
{
    char upper = letter >= 'a' && letter <= 'z' ? char(letter - 'a' + 'A') : letter;
    for (size_t i = 0; i < SWITCH_COUNT; ++i)
        if (SWITCHES[i].letter == upper)
            return &SWITCHES[i];
    return nullptr;
}

bool switch_next(const char **at, char *letter, const char **text)
{
    const char *p = *at;
    if (*p != '/')
        return false;
    *letter = p[1];
    *text = p[1] != '\0' ? p + 2 : p + 1;
    ++p;
    while (*p != '\0' && *p != '/')
        ++p;
    *at = p;
    return true;
}

uint8_t switches_run(int argc, char **argv)
{
    uint8_t run = RUN_FLASH;
    for (int i = 1; i < argc; ++i) {
        const char *at = argv[i], *text;
        char letter;
        while (switch_next(&at, &letter, &text)) {
            const SwitchRow *row = switch_row(letter);
            if (row != nullptr && row->selects != 0)
                run = row->selects;
        }
    }
    return run;
}

int fw_operands(int argc, char **argv, const char **used, const char **passed_over)
{
    int count = 0;
    *used = *passed_over = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '/')
            continue;
        *passed_over = *used;
        *used = argv[i];
        ++count;
    }
    return count;
}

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
            options = apply_switches(options, argv[i]);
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
    cause_note("");  // a file looked for and not there is no cause of what follows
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
