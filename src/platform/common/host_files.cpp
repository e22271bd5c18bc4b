// The file calls of the platform layer that ask the file system itself.
#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "../../seam/platform.h"

namespace {

// A file that no one may write is read-only to DOS whoever runs the tool,
// and the tool on Linux keeps that rule even for root, who could.
bool read_only(const std::string &path, const struct stat &st)
{
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(path.c_str(), W_OK) != 0;
}

// The links one name may go through, as the kernel allows (MAXSYMLINKS).
const int LINKS_MAX = 40;

}  // namespace

uint8_t host_file_kind(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // No entry can be there; one that cannot be asked about (EACCES)
        // may be, and is no file the tool could write.
        bool none = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        return none ? FILE_ABSENT : FILE_OTHER;
    }
    if (S_ISLNK(st.st_mode))
        return FILE_LINK;
    if (!S_ISREG(st.st_mode))
        return FILE_OTHER;
    return read_only(path, st) ? FILE_READ_ONLY : FILE_PLAIN;
}

int16_t host_link_end(const char *name, char *target, size_t size, HostPath host_path)
{
    std::string at = name;
    for (int hops = 0; hops < LINKS_MAX; ++hops) {
        struct stat st;
        if (lstat(host_path(at).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            if (at.size() + 1 > size)
                return -1;
            std::memcpy(target, at.c_str(), at.size() + 1);
            return 0;
        }
        char text[PATH_MAX];
        ssize_t n = readlink(host_path(at).c_str(), text, sizeof text - 1);
        if (n <= 0)
            return -1;
        text[n] = '\0';
        // A relative link is read from its own directory.
        size_t slash = at.find_last_of('/');
        at = text[0] == '/' || slash == std::string::npos ? std::string(text)
                                                          : at.substr(0, slash + 1) + text;
    }
    return -1;
}

namespace {

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string base_of(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

std::string host_directory_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool host_same(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    bool a_there = stat(a.c_str(), &sa) == 0, b_there = stat(b.c_str(), &sb) == 0;
    if (a_there || b_there)
        return a_there && b_there && same_inode(sa, sb);
    // Neither is there yet: the same name in the same directory.
    return base_of(a) == base_of(b) && stat(host_directory_of(a).c_str(), &sa) == 0 &&
           stat(host_directory_of(b).c_str(), &sb) == 0 && same_inode(sa, sb);
}

int host_create_new(const std::string &path, const char *like, const char **cause)
{
    // Private until it has the old file's bits: never more open than either.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  like != nullptr ? 0600 : 0666);
    if (fd < 0) {
        *cause = errno == EEXIST ? nullptr : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (like != nullptr && stat(like, &st) == 0) {
        // The owner first: a change of owner clears the set-ID bits.
        if (fchown(fd, st.st_uid, st.st_gid) != 0)
            (void)!fchown(fd, uid_t(-1), st.st_gid);  // a group of one's own, at least
        (void)!fchmod(fd, st.st_mode & 07777);
    }
    return fd;
}

std::FILE *host_create_new_stream(const std::string &path, const char *shown, const char *like,
                                  const char **cause)
{
    int fd = host_create_new(path, like, cause);
    if (fd < 0) {
        cause_note("%s: %s", shown, *cause != nullptr ? *cause : "there already");
        return nullptr;
    }
    std::FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        *cause = std::strerror(errno);
        close(fd);
        (void)std::remove(path.c_str());
    }
    return fp;
}
