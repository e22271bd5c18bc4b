// The host interface's two steps with a line of their own: the controller
// version query and the burner download. Below them the port files see
// only the ports.
#include "../display/display.h"
#include "../image/image.h"
#include "hostif.h"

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

    if (!wait_output_full(KBC_STATUS))
        return 1;
    uint8_t reply = port_in(KBC_DATA);
    if (reply != KBC_REPLY_ACCEPT) {
        cause_note("the controller refused the burner code: it answered %02X, not %02X", reply,
                   KBC_REPLY_ACCEPT);
        return 0xFF;
    }
    fill_dots();
    end_step("PASS");
    return 0;
}
