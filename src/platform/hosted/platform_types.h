// Far pointers on a flat-memory host are plain byte pointers.
#ifndef KELVAROS_PLATFORM_TYPES_H
#define KELVAROS_PLATFORM_TYPES_H

#include <cstdint>

typedef uint8_t *FarPtr;

inline bool far_is_null(FarPtr p) { return p == nullptr; }

// Room for a file's name with its path and terminating zero (PATH_MAX).
const unsigned FILE_NAME_SIZE = 4096;

#endif
