// The run's two stream files: opened with the command line and closed at the
// end of the run by the run driver. The steps that read or write them (the
// loaders, the backup dump) see them here, not in the driver.
#ifndef KELVAROS_FILES_H
#define KELVAROS_FILES_H

#include "../seam/platform.h"

// Open from parse_command_line to close_files.
extern FileHandle burner_file;
extern FileHandle fw_file;

// Makes the first of KELVAROS.$00 .. KELVAROS.$FF that is free new in
// place's directory (like as for file_create_new), its name into name
// (size bytes). Null with *cause when none can be made: every name taken,
// or the directory's own refusal.
FileHandle temp_create(const char *place, const char *like, char *name, size_t size,
                       const char **cause);

#endif
