// The file calls of the platform layer that ask the file system itself,
// shared by the hosted backends (Linux and the simulated PC). Each backend
// maps the core's names to its own paths (host_path) first.
#ifndef KELVAROS_HOST_FILES_H
#define KELVAROS_HOST_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../../seam/platform.h"

typedef std::string (*HostPath)(const std::string &name);

// file_kind, file_link_end, file_same and the creation of file_create_new,
// over the host's calls; see platform.h. host_create_new gives a file
// descriptor open for writing, or -1.
uint8_t host_file_kind(const std::string &path);
uint8_t host_file_mark(const std::string &path, FileMark *mark);
int16_t host_link_end(const char *name, char *target, size_t size, HostPath host_path);
bool host_same(const std::string &a, const std::string &b);
int host_create_new(const std::string &path, const char *like, const char **cause);
// The same as a stream for writing; null with *cause set (null for a name
// that is there already), after one cause line naming the file as shown.
std::FILE *host_create_new_stream(const std::string &path, const char *shown, const char *like,
                                  const char **cause);
// file_open_marked's opening, as a stream for writing, or null (shown: the
// name in the cause noted); file_replace's renaming.
std::FILE *host_open_marked(const std::string &path, const char *shown, const FileMark &mark,
                            const char **cause);
int16_t host_replace(const std::string &from, const std::string &to, const FileMark &was);
// The directory part of a path: "." for none.
std::string host_directory_of(const std::string &path);

#endif
