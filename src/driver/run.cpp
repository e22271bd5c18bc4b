// The run sequence.
#include "../display/display.h"
#include "../image/image.h"
#include "driver.h"

namespace {

// Image information: the image's line and its version, no port touched.
int16_t run_image_info(uint8_t mode)
{
    ++step_cursor.row;  // an empty row above the loading line
    if (load_fw_image(mode & OPT_CHECKSUM) != 0)
        fail_exit(FAIL_GENERAL);
    show_fw_version(1);  // result ignored: a tag cut by the image's end shows as it is
    free_images();
    close_files();  // the exit status is 0 whatever the close gives
    out_puts("\n\n\r");
    show_cursor();  // the prompt must not come back without a cursor
    return 0;
}

}  // namespace

int16_t kelvaros_main(int argc, char **argv)
{
    // The core may be entered more than once in one process (the simulated
    // PC's test bench), so module state starts afresh here.
    display_start();
    images_start();
    burner_file = fw_file = nullptr;

    RunOptions options = parse_command_line(argc, argv);
    uint8_t mode = uint8_t(options & 0xFF);
    paint_frame();
    if (mode & OPT_INFO)
        return run_image_info(mode);
    return close_files();
}
