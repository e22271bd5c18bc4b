// The run sequence: the five modes, the question, the retry loops and the
// closing sequence.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "../steps/chipset.h"
#include "../steps/controller.h"
#include "../steps/flash.h"
#include "../steps/image.h"
#include "driver.h"

namespace {

// Erase-and-blank-check tries per cycle, and program-and-verify cycles.
const uint8_t ERASE_TRIES = 3;
const uint8_t FLASH_CYCLES = 3;

const uint16_t SETTLE_MS = 10;   // after masking, before the flush that follows the answer
const uint16_t CLOSING_MS = 200; // lets the controller restart its firmware after the burner
// After the answer the key is still down: its release goes to the
// keyboard's owner (the BIOS, the kernel's driver) before the controller is
// masked, not into the conversation. A person lets go of a key some tens
// to a hundred milliseconds after pressing it; a release later still waits
// in the keyboard until the hand-back.
const uint16_t RELEASE_MS = 300;
// Keys the keyboard held while its interface was disabled come out within
// a few milliseconds of the hand-back; they were typed before the question.
const uint16_t HELD_KEYS_MS = 50;

// The general failure exit, with what the run was doing for the cause line
// (the step's own note, if it made one, says why). Once an update has
// erased anything, the operator needs the saved file's name to flash the
// old firmware back, wherever the run fails.
[[noreturn]] void general_failure(const char *what)
{
    if (saved_flash_name[0] != '\0') {
        text_format(text_buffer, TEXT_BUFFER_SIZE, "Old firmware is in %s: flash it back",
                    saved_flash_name);
        begin_step(text_buffer);
    }
    cause_report(what);
    fail_exit(FAIL_GENERAL);
}

void require(uint8_t result, const char *doing)
{
    if (result == 0)
        return;
    char what[TEXT_BUFFER_SIZE];
    text_format(what, sizeof what, "%s failed", doing);
    general_failure(what);
}

int16_t image_information_run(RunOptions options)
{
    skip_step_row();  // an empty row above the loading line
    require(load_fw_image(option_checksum(options), false), "loading the FW-File");
    (void)show_fw_version(1);  // a tag the image cannot finish is left as it shows
    free_images();
    (void)close_files();       // read-only: nothing to lose at the close
    out_puts("\n\n\r");
    show_cursor();
    return 0;
}

// The question before anything is written to the controller. The keyboard
// works while it waits; it takes the answers of every question
// (answer_yes).
void confirm_flash(void)
{
    show_step_label("Do you want to flash the controller? (Y/N)");
    kbc_hand_back();
    // Only a key pressed after the question was asked answers it.
    delay_ms(HELD_KEYS_MS);
    key_flush();
    char shown;
    if (!answer_yes(&shown)) {
        show_step(step_cursor.label_col, uint8_t(step_cursor.row + 1), ATTR_LABEL, "Exiting ...");
        show_cursor();
        process_exit(1);
    }
    delay_ms(RELEASE_MS);
    kbc_mask_interrupts();
    delay_ms(SETTLE_MS);
    require(kbc_flush(), "quieting the keyboard controller after the answer");
}

// Everything before the flash operations: the chipset, the files into
// memory, the traps off, the controller quieted, the version lines, the
// question, and the burner downloaded and drained.
void start_burner(RunOptions options)
{
    uint8_t mode = run_mode(options);
    UsbChipset chipset = find_usb_controller();
    require(load_burner_code(burner_checks), "loading KELVAROS.B02");
    bool compares = mode == MODE_COMPARE || mode == MODE_UPDATE;
    if (mode != MODE_BACKUP)
        require(load_fw_image(option_checksum(options), compares), "loading the FW-File");
    if (compares)
        show_fw_crc();  // the fingerprint, on the compare screens alone
    if (chipset != CHIPSET_NONE)
        (void)disable_usb_legacy(chipset);  // a trap it cannot clear shows at the controller
    require(kbc_take_over(), "quieting the keyboard controller");
    skip_step_row();  // an empty row above the version lines
    (void)show_fw_version(0);  // an unknown version does not stop the run
    if (option_confirm(options))
        confirm_flash();
    require(download_burner(), "downloading the burner code");
    require(ec_flush(), "draining the burner's port");
}

int16_t closing_sequence(void)
{
    (void)burner_finish();  // nothing is left to do about a burner that ignores it
    con_goto(step_cursor.label_col, CLOSING_ROW);
    out_puts("Please reboot the system if the keyboard does not work.\n");
    delay_ms(CLOSING_MS);
    kbc_hand_back();
    free_images();
    return close_files();
}

// Up to three cycles of erase (up to three tries of erase and blank check),
// program and verify, then the closing sequence. Failed erases and programs
// are never retried.
int16_t flash_procedure(void)
{
    uint8_t cycles = FLASH_CYCLES;
    for (;;) {
        uint8_t tries = ERASE_TRIES;
        for (;;) {
            if (tries == 0)
                general_failure("the blank check failed three times");
            require(erase_flash(), "erasing");
            --tries;
            if (blank_check() == 0)
                break;
        }
        if (cycles == 0)
            general_failure("the verify failed in three cycles, the flash left erased");
        clear_progress_area();
        require(program_flash(), "programming");
        --cycles;
        if (verify_flash() == 0)
            break;
    }
    show_success();
    int16_t closed = closing_sequence();
    show_cursor();
    return closed;
}

// The dump, then the closing sequence.
int16_t backup_procedure(uint8_t backup_kb)
{
    uint8_t dumped = dump_flash(backup_kb);
    if (dumped != 0) {
        out_puts("\nDump Task Failed!! ");
        abandon_backup();  // an older backup is worth more than a partial one
    }
    end_display();
    int16_t closed = closing_sequence();
    // A failed backup must fail the batch file that runs it.
    return dumped != 0 ? int16_t(1) : closed;
}

// A compare ends like a backup, also when the controller stopped
// answering. Exit status: 0 identical, 2 different, 1 for any failure
// (the FW-File's close included), so that a batch file's IF ERRORLEVEL 1
// catches both.
const int16_t EXIT_DIFFERENT = 2;

int16_t compare_procedure(void)
{
    uint8_t compared = compare_flash(false);
    bool failed = compared != 0 && compared != COMPARE_DIFFERENT;
    if (failed)
        out_puts("\nCompare Task Failed!! ");
    end_display();
    int16_t closed = closing_sequence();
    if (failed || closed != 0)
        return 1;
    return compared == COMPARE_DIFFERENT ? EXIT_DIFFERENT : int16_t(0);
}

// An update: the compare of the whole flash ("already holds" only where a
// flash run would leave every byte as it is); only where it differs, the
// old flash saved and then the flash procedure. Exit status 0 updated or
// already there, 1 for any failure; nothing is erased before the copy is
// whole.
int16_t update_procedure(void)
{
    uint8_t compared = compare_flash(true);
    if (compared == 0) {
        begin_step("The controller already holds this firmware");
        int16_t closed = closing_sequence();
        show_cursor();
        return closed != 0 ? 1 : 0;
    }
    if (compared != COMPARE_DIFFERENT)
        out_puts("\nCompare Task Failed!! ");
    else if (save_flash() != 0) {
        begin_step("Flash not saved: nothing erased, update stopped");
        cause_report("saving the old flash");
    } else
        return flash_procedure() != 0 ? 1 : 0;
    end_display();
    (void)closing_sequence();  // the run has failed already
    return 1;
}

}  // namespace

void show_success(void) { begin_step("Flashing successfully !!!"); }

int16_t kelvaros_main(int argc, char **argv)
{
    // The core may be entered more than once in one process (the simulated
    // PC's tests), so module state starts afresh here.
    display_start();
    images_start();
    kbc_start();
    burner_file = fw_file = nullptr;
    saved_flash_name[0] = '\0';

    RunOptions options = parse_command_line(argc, argv);
    uint8_t mode = run_mode(options);
    paint_frame();
    if (mode == MODE_INFO)
        return image_information_run(options);
    start_burner(options);
    if (mode == MODE_BACKUP)
        return backup_procedure(option_backup_kb(options));
    if (mode == MODE_UPDATE)
        return update_procedure();
    if (mode == MODE_COMPARE)
        return compare_procedure();
    return flash_procedure();
}

void kelvaros_stop(void)
{
    abandon_backup();  // first: the hand-back may itself end the process
    if (kbc_changed())
        kbc_hand_back();
}
