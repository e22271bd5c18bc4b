// The run's two stream files: opened with the command line and closed at the
// end of the run by the run driver. The steps that read or write them (the
// loaders, the backup dump) see them here, not in the driver.
#ifndef KELVAROS_FILES_H
#define KELVAROS_FILES_H

#include "../seam/platform.h"

// Open from parse_command_line to close_files.
extern FileHandle burner_file;
extern FileHandle fw_file;

#endif
