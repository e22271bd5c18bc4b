// The file calls of the platform layer that ask the file system itself.
#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "../../seam/platform.h"
#include "cause.h"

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

uint8_t host_file_kind(const std::string &path) { return host_file_mark(path, nullptr); }

uint8_t host_file_mark(const std::string &path, FileMark *mark)
{
    struct stat st;
    uint8_t kind;
    if (lstat(path.c_str(), &st) != 0) {
        // No entry can be there; one that cannot be asked about (EACCES)
        // may be, and is no file the tool could write.
        bool none = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        kind = none ? FILE_ABSENT : FILE_OTHER;
        st.st_dev = st.st_ino = 0;
    } else if (S_ISLNK(st.st_mode)) {
        kind = FILE_LINK;
    } else if (!S_ISREG(st.st_mode)) {
        kind = FILE_OTHER;
    } else {
        kind = read_only(path, st) ? FILE_READ_ONLY : FILE_PLAIN;
    }
    if (mark != nullptr)
        *mark = FileMark{uint64_t(st.st_dev), uint64_t(st.st_ino), kind};
    return kind;
}

namespace {

// The kernel's rule for protected symlinks (fs.protected_symlinks), which
// the tool applies itself because it resolves the backup's link itself: a
// link is followed when this process owns it, when its directory is not
// both sticky and writable by anyone, or when the directory's owner owns
// it. A link that another user planted in /tmp is not, whatever it leads to.
bool may_follow(const std::string &link_path, const struct stat &link)
{
    struct stat dir;
    if (link.st_uid == geteuid())
        return true;
    if (stat(host_directory_of(link_path).c_str(), &dir) != 0)
        return false;
    const mode_t SHARED = S_ISVTX | S_IWOTH;
    return (dir.st_mode & SHARED) != SHARED || dir.st_uid == link.st_uid;
}

int16_t copy_name(const std::string &name, char *target, size_t size)
{
    if (name.size() + 1 > size)
        return FILE_LINK_BROKEN;
    std::memcpy(target, name.c_str(), name.size() + 1);
    return 0;
}

}  // namespace

int16_t host_link_end(const char *name, char *target, size_t size, HostPath host_path)
{
    std::string at = name;
    for (int hops = 0; hops < LINKS_MAX; ++hops) {
        struct stat st;
        std::string path = host_path(at);
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return copy_name(at, target, size);
        char text[PATH_MAX];
        ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
        if (n <= 0)
            return FILE_LINK_BROKEN;
        text[n] = '\0';
        // A relative link is read from its own directory.
        size_t slash = at.find_last_of('/');
        std::string next = text[0] == '/' || slash == std::string::npos
                               ? std::string(text)
                               : at.substr(0, slash + 1) + text;
        if (!may_follow(path, st))
            return copy_name(next, target, size) == 0 ? FILE_LINK_REFUSED : FILE_LINK_BROKEN;
        at = next;
    }
    return FILE_LINK_BROKEN;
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
    // The old file itself, not whatever a link put there meanwhile leads to.
    if (like != nullptr && lstat(like, &st) == 0 && S_ISREG(st.st_mode)) {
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

namespace {

int open_marked(const std::string &path, const char *shown, const FileMark &mark, const char **cause)
{
    // O_NONBLOCK: a FIFO that nobody reads fails at once (ENXIO) instead of
    // holding the run for ever; O_NOFOLLOW: a link put in its place is
    // refused; no O_CREAT, no O_TRUNC: nothing is made or cut.
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    *cause = nullptr;
    if (fd < 0) {
        int e = errno;
        if (e == ENXIO && lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            *cause = "a FIFO that no process reads";
        else if (e == ELOOP || e == ENOENT)
            *cause = "it is no longer what was asked about";
        else
            cause_note_file(shown, e);  // cannot be written at all (a directory)
        return -1;
    }
    if (fstat(fd, &st) != 0 || uint64_t(st.st_dev) != mark.device ||
        uint64_t(st.st_ino) != mark.inode || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        close(fd);
        *cause = "it is no longer what was asked about";
        return -1;
    }
    // From here the writes wait as they would for any file: the open was
    // what must not wait.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::FILE *host_open_marked(const std::string &path, const char *shown, const FileMark &mark,
                            const char **cause)
{
    int fd = open_marked(path, shown, mark, cause);
    if (fd < 0)
        return nullptr;
    std::FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        cause_note_file(shown, errno);
        close(fd);
    }
    return fp;
}

int16_t host_replace(const std::string &from, const std::string &to, const FileMark &was)
{
    struct stat st;
    if (was.kind == FILE_ABSENT) {
        // A name that is taken meanwhile keeps what is there.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        // A file system without the flag: a second name, then the first one gone.
        if (link(from.c_str(), to.c_str()) != 0)
            return -1;
        (void)unlink(from.c_str());
        return 0;
    }
    if (lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != was.device ||
        uint64_t(st.st_ino) != was.inode)
        return -1;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}
