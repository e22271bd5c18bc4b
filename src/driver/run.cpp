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

// What a run that dies from here on needs, to be finished by someone
// else (process_hand_off), kept up as the run goes.
RunHandOff hand_off;

void hand_off_stage(uint8_t stage)
{
    hand_off.stage = stage;
    hand_off.saved_name = saved_flash_name;  // "" until an update's copy is whole
    process_hand_off(&hand_off);
}

bool writes_flash(uint8_t mode) { return mode == MODE_FLASH || mode == MODE_UPDATE; }

// Before the download: the run, its checked image and the command byte
// the controller gave at its start.
void hand_off_run(uint8_t mode, const RunHandOff *left)
{
    bool writes = writes_flash(mode);
    hand_off.mode = mode;
    hand_off.ctr_known = left != nullptr ? left->ctr_known : uint8_t(kbc_start_known() ? 1 : 0);
    hand_off.ctr = left != nullptr ? left->ctr : kbc_start_byte();
    hand_off.image = writes ? fw_image.base : FarPtr();
    hand_off.image_length = writes ? fw_image.length : 0;
    hand_off.fw_name = fw_file_name;
    hand_off_stage(STAGE_READY);
}

// The chipset, the files into memory, the traps off: what comes before
// the controller is first talked to.
void prepare_run(RunOptions options)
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
}

// The controller quieted, the version lines, the question, and the burner
// downloaded and drained.
void start_burner(RunOptions options)
{
    require(kbc_take_over(), "quieting the keyboard controller");
    skip_step_row();  // an empty row above the version lines
    (void)show_fw_version(0);  // an unknown version does not stop the run
    if (option_confirm(options))
        confirm_flash();
    hand_off_run(run_mode(options), nullptr);
    require(download_burner(), "downloading the burner code");
    hand_off_stage(STAGE_ACCEPTED);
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
    hand_off_stage(STAGE_ERASING);  // before the first erase goes out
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
    } else {
        hand_off_stage(STAGE_ACCEPTED);  // with the copy's name
        return flash_procedure() != 0 ? 1 : 0;
    }
    end_display();
    (void)closing_sequence();  // the run has failed already
    return 1;
}

// ---------------------------------------------------------------------------
// A burner that a dead run left running
// ---------------------------------------------------------------------------

// The question of a run that flashes through such a burner: the keyboard
// it would answer on is the controller's, which does not serve it while
// the burner runs, so nothing is handed back for it (the answer comes from
// the terminal, another keyboard or a script).
bool resumed_flash_confirmed(void)
{
    show_step_label("Do you want to flash the controller? (Y/N)");
    key_flush();
    char shown;
    return answer_yes(&shown);
}

// The run ends with the burner still running, for a run that flashes
// through it: its flash holds no whole firmware, and the finish would
// start that.
int16_t leave_burner(const char *line)
{
    begin_step(line);
    end_display();
    return 1;
}

// A run that found the burner of a dead run answering: a flash or an
// update flashes through it (an update whose flash that run never erased
// compares and saves it first, as ever); any other run finishes it and
// gives the controller back, or, where that run's erase had gone out,
// leaves it running for the flash that must come, and stops.
int16_t resumed_run(RunOptions options, const RunHandOff *left)
{
    uint8_t mode = run_mode(options);
    bool erased = left->stage >= STAGE_ERASING;
    kbc_resume(left->ctr_known != 0, left->ctr);  // the dead run's start: the hand-back's check
    skip_step_row();  // an empty row above the version lines
    (void)show_fw_version(1);  // the controller's own firmware does not answer now
    show_step_label("The controller still runs the burner of an interrupted run");
    process_begin_download();  // this run's burner phase from here on
    if (writes_flash(mode)) {
        if (option_confirm(options) && !resumed_flash_confirmed()) {
            show_step(step_cursor.label_col, uint8_t(step_cursor.row + 1), ATTR_LABEL, "Exiting ...");
            if (!erased)
                (void)closing_sequence();
            show_cursor();
            return 1;
        }
        hand_off_run(mode, left);
        hand_off_stage(STAGE_ACCEPTED);
        if (mode == MODE_UPDATE && !erased)
            return update_procedure();
        int16_t closed = flash_procedure();
        return mode == MODE_UPDATE && closed != 0 ? 1 : closed;
    }
    abandon_backup();  // nothing was dumped: no backup under the name
    if (erased) {
        cause_note("the burner is left running: flash %s through it", left->fw_name[0] != '\0' ? left->fw_name
                                                                                               : "the FW-File");
        cause_report("the interrupted run's erase had gone out, and the flash holds no whole firmware");
        return leave_burner("Its flash holds no whole firmware: flash it first");
    }
    (void)closing_sequence();
    cause_report("the controller ran the burner of an interrupted run: it was finished and the "
                 "controller given back; nothing else was done: run this again");
    begin_step("The burner finished: nothing else done, run this again");
    end_display();
    return 1;
}

// Before the controller is first talked to: a burner that a dead run left
// there is asked first (no download goes into a running burner). True when
// one answered and the run went through it.
bool resume_interrupted(RunOptions options, int16_t *status)
{
    RunHandOff left;
    if (!process_burner_left(&left))
        return false;
    // A dead run that had not taken its download's verdict: the loader's,
    // still waiting, says first whether a burner was started at all.
    bool refused = left.stage == STAGE_DOWNLOADING && loader_verdict() == 0xFF;
    if (refused || !burner_answers()) {
        process_burner_gone();  // not started, or the controller restarted meanwhile
        return false;
    }
    *status = resumed_run(options, &left);
    return true;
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
    prepare_run(options);
    int16_t resumed;
    if (resume_interrupted(options, &resumed))
        return resumed;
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

namespace {

// The image a dead run handed off, this process's own from here on
// (free_images frees it). Without one the erased flash cannot be written,
// and the finish would start it: the burner is left for the next run.
void take_handed_image(const RunHandOff *run)
{
    if (run->image_length == 0)
        general_failure("the interrupted run's image was not handed over");
    fw_image.base = far_alloc(run->image_length);
    if (far_is_null(fw_image.base))
        general_failure("no memory for the image");
    fw_image.length = run->image_length;
    FarPtr from = run->image, to = fw_image.base;
    for (uint32_t i = 0; i < run->image_length; ++i, ++from, ++to)
        *to = *from;
}

}  // namespace

uint8_t kelvaros_complete(const RunHandOff *run)
{
    display_start();
    images_start();
    kbc_start();
    burner_file = fw_file = nullptr;
    text_format(saved_flash_name, SAVED_NAME_SIZE, "%s", run->saved_name);
    kbc_resume(run->ctr_known != 0, run->ctr);
    paint_frame();  // the steps' lines, for whoever reads this screen
    if (run->stage == STAGE_READY || run->stage == STAGE_FINISHED) {
        if (run->stage == STAGE_FINISHED)
            delay_ms(CLOSING_MS);  // how far the run's own pause got is not known
        kbc_hand_back();
        return COMPLETE_GIVEN_BACK;
    }
    // The burner is asked once: here, or for a download whose verdict did
    // not come, before anything is said of it.
    bool asked = false;
    if (run->stage == STAGE_DOWNLOADING) {
        // The loader's verdict, unless the run took it: a download cut
        // short is refused, and the controller's own firmware runs on.
        uint8_t verdict = loader_verdict();
        asked = verdict == 1;
        if (verdict == 0xFF || (asked && !burner_answers())) {
            kbc_hand_back();
            return COMPLETE_GIVEN_BACK;
        }
    }
    begin_step("Finishing the interrupted run through its burner");
    if (!asked && !burner_answers())
        return COMPLETE_SILENT;
    if (writes_flash(run->mode) && run->stage >= STAGE_ERASING) {
        take_handed_image(run);
        (void)flash_procedure();
        return COMPLETE_FLASHED;
    }
    (void)closing_sequence();
    return COMPLETE_FINISHED;
}
