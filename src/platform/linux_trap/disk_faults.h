// The simulated PC's disk faults for a trapped program, whose files are
// the host's own: --read-error and --write-error as for the other ways.
// The program's read and write system calls come to kelvaros-sim (a
// seccomp listener); a read of the bad file past its bad spot, and the
// write that fills the disk, fail there, every other one goes on as the
// program made it.
#ifndef KELVAROS_DISK_FAULTS_H
#define KELVAROS_DISK_FAULTS_H

#include <cstdint>
#include <string>

#include "../machine/sim_machine.h"

class DiskFaults {
public:
    explicit DiskFaults(const SimConfig &config);
    // Whether there is a fault to serve (else the program's calls are left alone).
    bool active() const { return !read_path_.empty() || !write_path_.empty(); }
    // The listener handed over by the program's process.
    void listen(int fd) { listener_ = fd; }
    int listener() const { return listener_; }
    // One of the program's calls that waits: answered.
    void serve();

private:
    bool answer_read(uint64_t id, int pid, int fd, uint64_t buffer, uint64_t count);

    std::string read_path_, write_path_;
    uint64_t read_after_, write_room_;
    uint64_t read_so_far_ = 0, written_ = 0;
    int listener_ = -1;
};

// The filter's part, in the program's process: its reads and writes go to
// the listener from here on. -1 when none could be made.
int disk_faults_listen();

#endif
