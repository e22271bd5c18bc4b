// Failure exits and the usage text.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "../steps/image.h"
#include "driver.h"

namespace {

// A line for every switch of the table (a test holds them together).
const char *const USAGE_LINES[] = {
    "\tUsage: KELVAROS FW-File\n",
    "\t       KELVAROS /B [/Snn] FW-File\n",
    "\t       KELVAROS /R FW-File\n",
    "\t       KELVAROS /U [/V] FW-File\n",
    "\t       \n",
    "\t       /B   Backup on-chip firmware image to the FW-File\n",
    "\t       /Snn Backup size (KBytes). Default = 64\n",
    "\t       /R   Compare on-chip firmware image with the FW-File\n",
    "\t       /U   Update: only if it differs, saving the old image first\n",
    "\t       /V   No question before flashing\n",
    "\t       /C   No byte-sum check of the image, no checks of KELVAROS.B02\n",
    "\t       /I   Show the FW-File's version only\n",
    "\t       \n",
    "\t       \n",
    "\t       KELVAROS will flash the firmware image in FW-File to\n",
    "\t       TQ3370 if no /B, /I, /R or /U option is specified.\n",
};

// A text of the standard output that may land inside the progress box,
// whose blue-on-blue cells would hide it: its cells get the normal colours
// first. It stays on the standard output, so a log of the run keeps it.
void show_legibly(const char *text)
{
    uint8_t col = con_col(), row = con_row();
    con_set_attr(ATTR_LABEL);
    for (const char *c = text; *c != '\0'; ++c)
        con_putc(' ');
    con_goto(col, row);
    out_puts(text);
}

void show_failure_text(uint8_t code)
{
    if (code == FAIL_GENERAL) {
        out_puts("\n");
        if (frame_painted())
            show_legibly("General failure !");
        else
            out_puts("General failure !");
        out_puts("\n");
        return;
    }
    show_banner();
    if (code == FAIL_USAGE) {
        out_puts("\n");
        for (const char *line : USAGE_LINES)
            out_puts(line);
    } else if (code == FAIL_BURNER_OPEN) {
        out_printf("\nFirmware burner code (%s) open failure !\n", burner_image.name);
    } else if (code == FAIL_NOT_A_FILE) {
        out_printf(refused_kind == NAME_DEVICE ? "\nFW-File %s is a device, not a file !\n"
                                               : "\nFW-File %s is a wildcard, not a file name !\n",
                   refused_name);
    } else {
        out_puts("\nFirmware image file open failure !\n");
    }
}

}  // namespace

void fail_exit(uint8_t code)
{
    // An open failure's cause is the system's reason, noted by file_open;
    // a usage error's what the parser found wrong.
    if (code == FAIL_IMAGE_OPEN || code == FAIL_USAGE)
        cause_report(nullptr);
    else if (code == FAIL_BURNER_OPEN)
        cause_report_burner();
    abandon_backup();
    show_failure_text(code);
    // As at the end of a run: the keys typed meanwhile (a burner phase that
    // failed lasts) must not meet the next owner's probe of the controller.
    // A run that failed before it changed the controller (a file it could
    // not open) has nothing to give back: it does not touch the ports, on
    // Linux not even to ask for them, and a dead controller costs no wait.
    if (kbc_changed())
        kbc_hand_back();
    // The hidden cursor must not outlive the tool at the operator's prompt.
    if (frame_painted())
        show_cursor();
    process_exit(1);
}
