// The trapped program's file calls, answered where the simulated disk fails.
#include "disk_faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The host path of a name in the PC's current directory, as the kernel
// names the open file.
std::string host_path(const std::string &name)
{
    if (name.empty())
        return "";
    std::string path = name[0] == '/' ? name : sim_path(name);
    std::string dir = path.substr(0, path.rfind('/') + 1), base = path.substr(path.rfind('/') + 1);
    char real[PATH_MAX];
    if (realpath(dir.empty() ? "." : dir.c_str(), real) == nullptr)
        return path;
    return std::string(real) + "/" + base;
}

std::string fd_path(int pid, int fd)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "";
    return std::string(target, size_t(n));
}

void respond(int listener, uint64_t id, int64_t value, int error, bool go_on)
{
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.val = value;
    resp.error = error == 0 ? 0 : -error;
    resp.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);  // fails only for a call that was given up
}

}  // namespace

DiskFaults::DiskFaults(const SimConfig &config)
    : read_path_(host_path(config.read_error_file)), write_path_(host_path(config.write_error_file)),
      read_after_(config.read_error_after), write_room_(config.write_error_after)
{
}

// The bytes up to the bad spot, read here from the program's own open
// file (its offset moves with them) into its buffer; past it, an I/O error.
bool DiskFaults::answer_read(uint64_t id, int pid, int fd, uint64_t buffer, uint64_t count)
{
    if (read_so_far_ >= read_after_) {
        respond(listener_, id, -1, EIO, false);
        return true;
    }
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int own = pidfd >= 0 ? int(syscall(SYS_pidfd_getfd, pidfd, fd, 0)) : -1;
    if (pidfd >= 0)
        close(pidfd);
    if (own < 0)
        return false;
    uint64_t want = count < read_after_ - read_so_far_ ? count : read_after_ - read_so_far_;
    std::vector<char> bytes(want);
    ssize_t got = read(own, bytes.data(), want);
    close(own);
    if (got > 0) {
        iovec local{bytes.data(), size_t(got)}, remote{reinterpret_cast<void *>(buffer), size_t(got)};
        if (process_vm_writev(pid, &local, 1, &remote, 1, 0) != got)
            got = -1;
    }
    if (got < 0) {
        respond(listener_, id, -1, EIO, false);
        return true;
    }
    read_so_far_ += uint64_t(got);
    respond(listener_, id, got, 0, false);
    return true;
}

void DiskFaults::serve()
{
    seccomp_notif req;
    std::memset(&req, 0, sizeof req);
    if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
        return;
    int pid = int(req.pid), fd = int(req.data.args[0]);
    uint64_t buffer = req.data.args[1], count = req.data.args[2];
    std::string path = fd > 2 ? fd_path(pid, fd) : "";
    if (req.data.nr == __NR_read && !read_path_.empty() && path == read_path_) {
        if (answer_read(req.id, pid, fd, buffer, count))
            return;
    } else if (req.data.nr == __NR_write && !write_path_.empty() && path == write_path_) {
        // The sector that does not fit the disk is not written at all.
        if (written_ + count > write_room_) {
            respond(listener_, req.id, -1, ENOSPC, false);
            return;
        }
        written_ += count;
    }
    respond(listener_, req.id, 0, 0, true);
}

int disk_faults_listen()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return int(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}
