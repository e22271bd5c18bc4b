// Command line and files.
#include "../display/display.h"
#include "../maps/switches.h"
#include "../steps/flash.h"
#include "../steps/image.h"
#include "driver.h"

FileHandle burner_file;
FileHandle fw_file;
uint8_t burner_checks;
const char *refused_name;
const char *fw_file_name;
FileNameKind refused_kind;

namespace {

// The mode byte of the option word. A backup makes the whole byte exactly
// OPT_BACKUP (the question, the checksum and the other runs' bits cleared);
// /I, /R and /U keep the checksum bit, /U the question too.
const uint8_t OPT_BACKUP = 0x04;
const uint8_t OPT_COMPARE = 0x08;   // compare the controller's flash with the image
const uint8_t OPT_CONFIRM = 0x10;   // ask before flashing
const uint8_t OPT_CHECKSUM = 0x20;  // the image's byte sum must be zero
const uint8_t OPT_INFO = 0x40;      // image information only
const uint8_t OPT_UPDATE = 0x80;    // compare, save the old flash, then flash

uint8_t option_mode(RunOptions options) { return uint8_t(options & 0xFF); }

const RunOptions DEFAULT_OPTIONS = uint16_t(BACKUP_KB_MAX << 8 | OPT_CONFIRM | OPT_CHECKSUM);
const int MAX_ARGC = 5;  // the tool's name and at most four arguments

RunOptions with_mode(RunOptions options, uint8_t mode)
{
    return RunOptions((options & 0xFF00) | mode);
}

RunOptions with_size(RunOptions options, uint8_t kb) { return RunOptions((options & 0x00FF) | kb << 8); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The /S figure, read as strtol reads a decimal number; 0 for anything
// outside 1..64 (none, 0, negative, too large), which gives the full 64 KB.
uint8_t backup_size_given(const char *text)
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
        return 0;
    return uint8_t(value);
}

uint8_t backup_size(const char *text)
{
    uint8_t kb = backup_size_given(text);
    return kb != 0 ? kb : BACKUP_KB_MAX;
}

// One switch as it was typed, from its '/' up to the next one, for the
// lines that name it (cut short past the buffer: a line, not a dump).
const size_t SWITCH_TEXT_SIZE = 24;

void switch_as_typed(char *text, const char *slash)
{
    size_t n = 0;
    text[n++] = '/';
    for (const char *p = slash + 1; *p != '\0' && *p != '/' && n + 1 < SWITCH_TEXT_SIZE; ++p)
        text[n++] = *p;
    text[n] = '\0';
}

// The last /S of the command line, for the notice of a size taken as 64.
const char *size_switch;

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

// The question and the checksum bit stay as /V and /C leave them, in
// either order.
uint16_t switch_update(uint16_t options, const char *)
{
    return with_mode(options, uint8_t(OPT_UPDATE | (option_mode(options) & (OPT_CHECKSUM | OPT_CONFIRM))));
}

uint16_t switch_no_question(uint16_t options, const char *)
{
    uint8_t mode = option_mode(options);
    return mode == OPT_BACKUP ? options : with_mode(options, mode & ~OPT_CONFIRM);
}

// A backup goes under a temporary name in the directory of its place and
// takes its name only once it is complete, over an old file or as a new
// one: a run that fails leaves an old backup as it was and no partial one
// under the name. The temporary file is created as a new file, never
// through a name that is there already (a file, a directory, a link), and
// nothing ever writes into an old file itself. What the question asked
// about is marked, and what is written or replaced after it must still be
// that entry.
char temp_name[FILE_NAME_SIZE];  // empty: no temporary file (a device, a FIFO)
char link_end[FILE_NAME_SIZE];   // where a FW-File that is a link leads
const char *backup_place;        // the file a complete backup replaces or names
FileMark backup_mark;            // what backup_place was when it was judged
bool backup_open;                // the FW-File is open for writing

// Before anything is written: one line, and the run ends as a refused
// overwrite does (nothing has touched the controller yet).
[[noreturn]] void refuse_backup(const char *format, const char *a, const char *b)
{
    abandon_backup();
    out_puts("\nBackup refused: ");
    out_printf(format, a, b);
    out_puts("\n");
    process_exit(1);
}

// Where the backup goes: the FW-File, or the end of its links, followed
// only as the kernel would follow them for this process: a link planted
// by another user in a shared sticky directory (/tmp) would otherwise turn
// root's backup into a write wherever it points. The tool's own files are
// never its backup: the next run would have none.
const char *backup_place_of(const char *name)
{
    const char *place = name;
    if (file_kind(name) == FILE_LINK) {
        int16_t end = file_link_end(name, link_end, sizeof link_end);
        if (end == FILE_LINK_REFUSED)
            refuse_backup("%s leads to %s through a link that another user made in a shared "
                          "directory", name, link_end);
        if (end != 0)
            refuse_backup("%s is a link that cannot be followed%s", name, "");
        place = link_end;
    }
    if (file_same(place, burner_image.name))
        refuse_backup("%s is the burner code file%s", name, "");
    if (file_same(place, program_file()))
        refuse_backup("%s is this program's own file%s", name, "");
    return place;
}

// The temporary file beside place, with place's permission bits when it is
// an old file. When none can be made, the backup is refused before the
// question, naming the directory and why.
FileHandle open_temp(const char *place, bool replaces)
{
    const char *cause;
    FileHandle file = temp_create(place, replaces ? place : nullptr, temp_name, sizeof temp_name,
                                  &cause);
    if (file != nullptr)
        return file;
    size_t dir = 0;
    for (size_t i = 0; place[i] != '\0'; ++i)
        if (place[i] == '/' || place[i] == '\\' || place[i] == ':')
            dir = i + 1;
    char where[FILE_NAME_SIZE];
    for (size_t i = 0; i < dir && i + 1 < sizeof where; ++i)
        where[i] = place[i];
    where[dir < sizeof where ? dir : 0] = '\0';
    refuse_backup("no temporary file can be made in %s (%s)",
                  dir == 0 ? "the current directory" : where, cause);
}

// A new name is tried before anything else happens, as it always was by
// making the file there: one the file system will not take (an empty name,
// one too long, a character DOS refuses) fails to open now, not at the
// rename after the whole dump. The file is gone again at once: the name
// stays free until the backup is whole.
bool name_can_be_made(const char *place)
{
    const char *cause;
    FileHandle probe = file_create_new(place, nullptr, &cause);
    if (probe == nullptr)
        return false;
    (void)file_close(probe);  // empty: nothing to lose
    return file_remove(place) == 0;
}

// Anything that is neither a file nor a link (a device, a FIFO) is
// written as it is, once it is seen to be what was asked about; a
// read-only file (or a directory) fails to open.
FileHandle open_backup(const char *place, uint8_t kind)
{
    if (kind == FILE_READ_ONLY) {
        cause_note("%s: read-only", place);  // for the open failure's cause line
        return nullptr;
    }
    const char *cause;
    FileHandle file = file_open_marked(place, &backup_mark, &cause);
    if (file == nullptr && cause != nullptr)
        refuse_backup("%s: %s", place, cause);
    return file;
}

// The questions' answers: Y or y yes; N or n, Esc, Ctrl-C, Ctrl-Break and
// the end of a redirected input (the platform's N) no; every other key or
// byte is passed over, as a stray key must never replace the only copy of
// the old firmware. An extended key comes as 0 and its scan code, which
// is no answer of its own (Ctrl-Break's is 0 too). A source that never
// ends and never answers (DOSBox's NUL gives a zero byte at every read)
// is taken for No after so many keys that answer nothing.
const uint8_t KEY_ESC = 0x1B;
const uint8_t KEY_CTRL_C = 0x03;
const uint8_t KEY_EXTENDED = 0x00;
const uint8_t KEYS_PASSED_MAX = 64;  // more than any answer file's blanks and line ends

}  // namespace

bool answer_yes(char *shown)
{
    for (uint8_t passed = 0; passed < KEYS_PASSED_MAX; ++passed) {
        uint8_t key = key_read();
        if (key == 'Y' || key == 'y' || key == 'N' || key == 'n') {
            *shown = char(key);
            return key == 'Y' || key == 'y';
        }
        if (key == KEY_ESC || key == KEY_CTRL_C || (key == KEY_EXTENDED && key_read() == 0))
            break;
    }
    *shown = 'N';
    return false;
}

namespace {

// The overwrite question of a backup into a name that is there, whatever
// it is (the file system says so, not a test open); a link names the file
// it leads to. The answer ends the question's line. A temporary file made
// for it goes again with a No; with a Yes the place must still be what
// was asked about.
void confirm_overwrite(const char *name, const char *place)
{
    if (file_kind(name) == FILE_ABSENT)
        return;
    if (place != name)
        out_printf("\nOverwrite %s (a link to %s)?(Y/N)", name, place);
    else
        out_printf("\nOverwrite %s?(Y/N)", name);
    char shown;
    bool yes = answer_yes(&shown);
    con_putc(shown);
    if (!yes) {
        abandon_backup();
        out_puts("\nExiting ...\n");
        process_exit(1);
    }
    out_puts("\n");
    FileMark now;
    (void)file_mark(place, &now);
    if (now.kind != backup_mark.kind || now.device != backup_mark.device ||
        now.inode != backup_mark.inode)
        refuse_backup("%s changed while the question waited%s", place, "");
}

// A backup whose file did not take it whole says so beside its step line
// (the dump's PASS is only about the controller): FAIL, and on the line
// below what is where.
void show_backup_end(const char *format, const char *a, const char *b)
{
    uint8_t col = con_col(), row = con_row();
    show_step(step_cursor.result_col, step_cursor.row, ATTR_RESULT, "FAIL");
    show_message(1, "");
    out_printf(format, a, b);
    con_goto(col, row);
}

// The usage text, with the cause line naming what was wrong.
[[noreturn]] void usage_error(const char *format, const char *a = "", const char *b = "")
{
    cause_note(format, a, b);
    fail_exit(FAIL_USAGE);
}

// A compare or an update alongside another mode's switch: whichever came
// last would win, so the operator would get another run than the one
// typed; these command lines get the usage text, in any order, naming the
// first such pair as typed. (/B and /I together keep their old meaning:
// the last one wins.)
void refuse_clashing_modes(int argc, char **argv)
{
    const uint8_t ALONE = MODE_COMPARE | MODE_UPDATE;
    const char *seen[8];  // the first switch of each run selected so far (five runs), in order
    uint8_t seen_run[8];
    size_t seen_count = 0;
    for (int i = 1; i < argc; ++i) {
        const char *at = argv[i], *text;
        char letter;
        for (const char *start = at; switch_next(&at, &letter, &text); start = at) {
            const SwitchRow *row = switch_row(letter);
            uint8_t run = row != nullptr ? row->selects : 0;
            if (run == 0)
                continue;
            bool new_run = true;
            for (size_t k = 0; k < seen_count; ++k) {
                if (seen_run[k] == run) {
                    new_run = false;
                } else if (((seen_run[k] | run) & ALONE) != 0) {
                    char a[SWITCH_TEXT_SIZE], b[SWITCH_TEXT_SIZE];
                    switch_as_typed(a, seen[k]);
                    switch_as_typed(b, start);
                    usage_error("%s and %s cannot go together", a, b);
                }
            }
            if (new_run && seen_count < sizeof seen_run) {
                seen[seen_count] = start;
                seen_run[seen_count++] = run;
            }
        }
    }
}

// Every switch of one argument, in order; the usage text at the first that
// is not known ("/" alone included), whatever came before.
RunOptions apply_switches(RunOptions options, const char *arg)
{
    const char *text;
    char letter;
    for (const char *start = arg; switch_next(&arg, &letter, &text); start = arg) {
        const SwitchRow *row = switch_row(letter);
        if (row == nullptr) {
            char typed[SWITCH_TEXT_SIZE];
            switch_as_typed(typed, start);
            if (letter == '\0' || letter == '/')
                usage_error("%s without a switch letter", typed);
            usage_error("unknown switch %s", typed);
        }
        if (row->letter == 'S')
            size_switch = start;
        options = row->apply(options, text);
    }
    return options;
}

}  // namespace

// ---------------------------------------------------------------------------
// The switch table, in the order of the help texts
// ---------------------------------------------------------------------------

const SwitchRow SWITCHES[] = {
    {'B', "", MODE_BACKUP, MODE_BACKUP, "back the flash up into FW-File", switch_backup},
    {'S', "nn", 0, MODE_BACKUP, "backup size in KB, 1 to 64; 64 by default and for any other value",
     switch_size},
    {'R', "", MODE_COMPARE, MODE_COMPARE,
     "compare the flash with FW-File, reading only (not with /B, /I)", switch_compare},
    {'U', "", MODE_UPDATE, MODE_UPDATE,
     "update: flash only where the flash differs, the old one saved first", switch_update},
    {'C', "", 0, MODE_FLASH | MODE_BACKUP | MODE_COMPARE | MODE_INFO | MODE_UPDATE,
     "no byte-sum check of the image, no checks of KELVAROS.B02", switch_no_checks},
    {'I', "", MODE_INFO, MODE_INFO, "show the image's version only", switch_info},
    {'V', "", 0, MODE_FLASH | MODE_UPDATE, "no confirmation question", switch_no_question},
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
    uint8_t run = MODE_FLASH;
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

// The tests in the order that /B and /I have always been told apart: an
// information run whatever else is set, a backup only by the whole byte.
uint8_t run_mode(RunOptions options)
{
    uint8_t mode = option_mode(options);
    if (mode & OPT_INFO)
        return MODE_INFO;
    if (mode == OPT_BACKUP)
        return MODE_BACKUP;
    if (mode & OPT_UPDATE)
        return MODE_UPDATE;
    if (mode & OPT_COMPARE)
        return MODE_COMPARE;
    return MODE_FLASH;
}

bool option_confirm(RunOptions options) { return (option_mode(options) & OPT_CONFIRM) != 0; }

bool option_checksum(RunOptions options) { return (option_mode(options) & OPT_CHECKSUM) != 0; }

uint8_t option_backup_kb(RunOptions options) { return uint8_t(options >> 8); }

RunOptions parse_command_line(int argc, char **argv)
{
    RunOptions options = DEFAULT_OPTIONS;
    const char *fw_name = nullptr;
    fw_file_name = "";
    burner_checks = 1;
    temp_name[0] = '\0';
    backup_open = false;
    size_switch = nullptr;
    if (argc > MAX_ARGC) {
        cause_note("%d arguments: at most %d are taken", argc - 1, MAX_ARGC - 1);
        fail_exit(FAIL_USAGE);
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '/')
            fw_name = argv[i];
        else
            options = apply_switches(options, argv[i]);
    }
    if (fw_name == nullptr)
        usage_error("no FW-File given");
    fw_file_name = fw_name;
    refuse_clashing_modes(argc, argv);
    // What DOS users have always got for a size that is none, said now
    // where there is a second channel to say it.
    if (run_mode(options) == MODE_BACKUP && size_switch != nullptr &&
        backup_size_given(size_switch + 2) == 0) {
        char typed[SWITCH_TEXT_SIZE];
        switch_as_typed(typed, size_switch);
        cause_notice("%s is not 1 to %d: backing up %d KB", typed, int(BACKUP_KB_MAX),
                     int(BACKUP_KB_MAX));
    }

    // A device would be asked about, then read or written as a file (a
    // backup into PRN, an image from NUL); a wildcard makes no one file.
    // Either is refused before anything is opened.
    refused_kind = file_name_kind(fw_name);
    if (refused_kind != NAME_FILE) {
        refused_name = fw_name;
        fail_exit(FAIL_NOT_A_FILE);
    }
    if (run_mode(options) == MODE_BACKUP) {
        // The temporary file is made before the question, so that a backup
        // that cannot be made is refused before it is asked.
        const char *place = backup_place_of(fw_name);
        uint8_t kind = file_mark(place, &backup_mark);
        bool named = kind == FILE_PLAIN || kind == FILE_ABSENT;
        if (kind == FILE_ABSENT && !name_can_be_made(place))
            fail_exit(FAIL_IMAGE_OPEN);
        if (named) {
            fw_file = open_temp(place, kind == FILE_PLAIN);
            backup_place = place;
        }
        confirm_overwrite(fw_name, place);
        if (!named)
            fw_file = open_backup(place, kind);
        backup_open = fw_file != nullptr;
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
    bool backup = backup_open;
    backup_open = false;
    bool replaces = backup_mark.kind != FILE_ABSENT;
    if (temp_name[0] != '\0') {
        if (result != 0) {
            (void)file_remove(temp_name);  // short of its last data: no backup under the name
            if (replaces)
                show_backup_end("Last data not written: %s kept as it was%s", backup_place, "");
            else
                show_backup_end("Last data not written: no %s made%s", backup_place, "");
        } else if (file_replace(temp_name, backup_place, &backup_mark) != 0) {
            result = -1;
            show_backup_end(replaces ? "Backup complete in %s: it could not replace %s"
                                     : "Backup complete in %s: it could not be named %s",
                            temp_name, backup_place);
        }
        temp_name[0] = '\0';
    } else if (backup && result != 0) {
        show_backup_end("Last data not written: the backup file is incomplete%s%s", "", "");
    }
    return result;
}

void abandon_backup(void)
{
    backup_open = false;  // the run has said that it failed
    if (temp_name[0] == '\0')
        return;
    if (fw_file != nullptr)
        (void)file_close(fw_file);
    fw_file = nullptr;
    (void)file_remove(temp_name);
    temp_name[0] = '\0';
}
