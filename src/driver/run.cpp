// The run sequence.
#include "../display/display.h"
#include "../image/image.h"
#include "driver.h"

int16_t kelvaros_main(int argc, char **argv)
{
    // The core may be entered more than once in one process (the simulated
    // PC's test bench), so module state starts afresh here.
    display_start();
    images_start();
    burner_file = fw_file = nullptr;

    parse_command_line(argc, argv);
    paint_frame();
    return close_files();
}
