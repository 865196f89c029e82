// The last step of the end of a program (see signals.cpp): the threads still
// at the library's work once the host has finalized are halted for good, so
// that the C library's exit handlers that follow (the crypto library's
// clean-up among them) run beneath no work of the library's; a backstop
// thread ends the process with its status should those handlers not be done
// in time. And the record of what the end decided, for the test suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace zelvo::bind::halt {

using Clock = std::chrono::steady_clock;

// How long the halt may take.
constexpr std::chrono::milliseconds kParking{500};

// The signal that halts a thread: SIGRTMAX - 2 (SIG62 on Linux with glibc).
int signal_number();

// The record of the end: appended to the file that ZELVO_END_RECORD names
// as the library is first called (name_the_record; nothing when it is not
// set), one line at a time, the moments in ms since began(). No lock, no
// stdio, no memory taken: other threads may hold any of them.
void name_the_record();
bool recording();
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void began(Clock::time_point start);
long long ms_since_the_end_began(Clock::time_point t);

// Reads a small file of the system's record of a thread of this process
// (/proc/self/task/<id>/<name>) into `buffer`, ended with a NUL; no memory
// taken, no lock.
bool read_task_file(pid_t id, const char* name, char* buffer, std::size_t size);

// A thread to halt: its id in the system, and whether it waits for helper
// threads of its own to end and will stop for good as it wakes (see
// helper_threads): it runs no more of the library's code once they halt.
struct Target {
    pid_t id = 0;
    bool joining = false;
};

// Makes the backstop's thread and registers the C exit handler that tells
// it the process's status: called while work is left, before any thread is
// halted (a halted thread may hold a lock that either takes). Then either
// not_needed() (the work ended in time) or halt().
void ready_the_backstop();
void not_needed();

// Halts every thread of `targets` (never the calling one) within kParking;
// whether every one was halted. From then on the first of the C library's
// exit handlers lets the others run (all halted) or ends the process with
// its status at once (not all).
bool halt(const std::vector<Target>& targets);

}  // namespace zelvo::bind::halt
