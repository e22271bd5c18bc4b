// The steps that talk to the controller with a line of their own: taking
// it over, the version query and the burner download. Below them the port
// files see only the ports.
#include "../display/display.h"
#include "../ports/hostif.h"
#include "controller.h"
#include "image.h"

// ---------------------------------------------------------------------------
// Taking the controller
// ---------------------------------------------------------------------------

uint8_t kbc_take_over(void)
{
    kbc_mask_interrupts();
    if (!kbc_start_known()) {
        // Without it the hand-back would have nothing true to write.
        out_puts("\nThe keyboard controller gives no command byte !!");
        return 0xFF;
    }
    return kbc_flush();
}

// ---------------------------------------------------------------------------
// Controller version
// ---------------------------------------------------------------------------

uint8_t kbc_show_version(void)
{
    show_step_label("FW version (on-chip): ");
    uint8_t revision[2];
    if (kbc_query(KBC_CMD_FW_REVISION, revision, 2))
        return 1;
    out_printf("Revision:   %d.%d  ", revision[0], revision[1]);
    uint8_t version[3];
    if (kbc_query(KBC_CMD_FW_VERSION, version, 3))
        return 1;
    out_printf("%02X %02X %02X ", version[0], version[1], version[2]);
    return 0;
}

// ---------------------------------------------------------------------------
// Download
// ---------------------------------------------------------------------------

namespace {

// Bytes read for the loader's verdict: bytes that are neither 0xFA nor
// 0xFE (a key's make and break code that got past the disabled interface)
// are passed over, as the verdict follows them.
const uint8_t DOWNLOAD_REPLY_READS = 3;

// The bytes read for a verdict: 0 accepted, KBC_REPLY_REFUSE refused,
// 0xFF none among them (*first the first), 1 none came.
uint8_t read_verdict(uint8_t *first)
{
    uint8_t stray = 0;
    while (stray < DOWNLOAD_REPLY_READS && wait_output_full(KBC_STATUS)) {
        uint8_t reply = port_in(KBC_DATA);
        if (reply == KBC_REPLY_ACCEPT)
            return 0;
        if (reply == KBC_REPLY_REFUSE)
            return KBC_REPLY_REFUSE;
        if (stray++ == 0)
            *first = reply;
    }
    return stray == 0 ? 1 : 0xFF;
}

}  // namespace

uint8_t download_verdict(void)
{
    uint8_t first = 0;
    uint8_t verdict = read_verdict(&first);
    if (verdict == 0 || verdict == 1)
        return verdict;
    if (verdict == KBC_REPLY_REFUSE) {
        cause_note("the controller refused the burner code: it answered %02X, not %02X", KBC_REPLY_REFUSE,
                   KBC_REPLY_ACCEPT);
        return 0xFF;
    }
    cause_note("no verdict on the burner code: the controller answered %02X, not %02X", first,
               KBC_REPLY_ACCEPT);
    char text[16];
    text_format(text, sizeof text, "ret:%02X FAIL", first);
    end_step(text);
    return 0xFF;
}

uint8_t loader_verdict(void)
{
    uint8_t first;
    uint8_t verdict = read_verdict(&first);
    return verdict == 0 || verdict == 1 ? verdict : uint8_t(0xFF);
}

uint8_t download_burner(void)
{
    begin_step("Downloading burner code into the controller .....    ");
    if (!wait_input_empty(KBC_STATUS))
        return 1;
    process_begin_download();
    port_out(KBC_STATUS, KBC_CMD_LOAD_BURNER);

    // The image's last byte is never sent: the checksum takes its place.
    uint8_t sum = 0;
    uint32_t index = 0;
    burner_image.pos = burner_image.base;
    for (; index < burner_image.length - 1; ++index) {
        uint8_t value = *burner_image.pos;
        if (kbc_write_data(value))
            return 1;
        sum = uint8_t(sum + value);
        show_counter(index);
        ++burner_image.pos;
    }
    if (kbc_write_data(uint8_t(0x100 - sum)))
        return 1;
    clear_counter();

    uint8_t verdict = download_verdict();
    if (verdict != 0)
        return verdict;
    fill_dots();
    end_step("PASS");
    return 0;
}

bool burner_answers(void)
{
    uint8_t value;
    return ec_flush() == 0 && burner_set_address(0x0000) == 0 && burner_read_byte(&value) == 0;
}
