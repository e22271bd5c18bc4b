// The hosted backends' exclusive creation of a file, for file_create_new.
// Hosted code: not part of the core.
#ifndef KELVAROS_HOST_CREATE_H
#define KELVAROS_HOST_CREATE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// A new file at path, as a stream for binary writing; null when anything
// holds the name (O_EXCL makes the check and the creation one step, and
// refuses a link of that name whether or not it points anywhere).
inline std::FILE *host_create_new(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr)
        close(fd);
    return fp;
}

#endif
