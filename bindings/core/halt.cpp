#include "core/halt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace zelvo::bind::halt {

namespace {

// What the end decided (see record).
char record_path[1024] = {0};
std::atomic<Clock::rep> end_began{0};

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The threads chosen to halt, each with whether it said it halted: read by
// the signal's handler in any thread, so without a lock; never freed.
struct Slot {
    std::atomic<pid_t> id{0};
    std::atomic<bool> halted{false};
};
std::atomic<Slot*> slots{nullptr};
std::atomic<int> slot_count{0};

// What a halt carries (a signal the program sends itself does not): sent
// with sigqueue's code by this process, with this value.
constexpr int kHaltMark = 0x7a686c74;

// The disposition of the signal before the halt installed its handler: every
// signal but a halt goes there, as if the library were not loaded.
struct sigaction before_halt {};
std::atomic<bool> handler_installed{false};
std::atomic<bool> reset_done{false};

Slot* chosen(pid_t self) {
    Slot* all = slots.load(std::memory_order_seq_cst);
    const int n = slot_count.load(std::memory_order_seq_cst);
    for (int i = 0; all != nullptr && i < n; ++i) {
        if (all[i].id.load(std::memory_order_relaxed) == self) return &all[i];
    }
    return nullptr;
}

// A signal that is not a halt for this thread: to the program's handler
// (with the signals blocked that it asked for), ignored, or its default
// action (the end of the process) taken.
void pass_on(int sig, siginfo_t* info, void* context) {
    const struct sigaction& before = before_halt;
    const bool with_info = (before.sa_flags & SA_SIGINFO) != 0;
    if (!with_info && before.sa_handler == SIG_IGN) return;
    bool by_default = with_info ? before.sa_sigaction == nullptr : before.sa_handler == SIG_DFL;
    if (!by_default && (before.sa_flags & SA_RESETHAND) != 0 && reset_done.exchange(true)) by_default = true;
    sigset_t mask;
    if (by_default) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigemptyset(&default_action.sa_mask);
        ::sigaction(sig, &default_action, nullptr);
        ::syscall(SYS_tgkill, ::getpid(), this_thread_id(), sig);
        ::sigemptyset(&mask);
        ::sigaddset(&mask, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);  // taken here
        return;
    }
    if (context != nullptr) {
        mask = static_cast<ucontext_t*>(context)->uc_sigmask;
    } else {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    }
    ::sigorset(&mask, &mask, &before.sa_mask);
    if ((before.sa_flags & SA_NODEFER) == 0) ::sigaddset(&mask, sig);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (with_info) {
        before.sa_sigaction(sig, info, context);
    } else {
        before.sa_handler(sig);
    }
}

// The handler: a halt sent to this thread halts it for good, with every
// signal blocked (the handler's mask), after it has said so in its slot; it
// touches nothing again. Any other delivery goes on to the program's own
// disposition.
void on_signal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    if (info != nullptr && info->si_code == SI_QUEUE && info->si_pid == ::getpid() &&
        info->si_value.sival_int == kHaltMark) {
        if (Slot* slot = chosen(this_thread_id()); slot != nullptr) {
            slot->halted.store(true, std::memory_order_seq_cst);
            for (;;) ::pause();
        }
        errno = saved;
        return;
    }
    pass_on(sig, info, context);
    errno = saved;
}

bool install_the_handler() {
    if (handler_installed.load(std::memory_order_seq_cst)) return true;  // a second halt (a forked child's)
    struct sigaction before {};
    if (::sigaction(signal_number(), nullptr, &before) != 0) return false;
    before_halt = before;
    struct sigaction ours {};
    ours.sa_sigaction = on_signal;
    ours.sa_flags = SA_SIGINFO | (before.sa_flags & (SA_RESTART | SA_ONSTACK | SA_NODEFER));
    ::sigfillset(&ours.sa_mask);
    if (::sigaction(signal_number(), &ours, nullptr) != 0) return false;
    handler_installed.store(true, std::memory_order_seq_cst);
    return true;
}

bool send_halt(pid_t id) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = signal_number();
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = kHaltMark;
    return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), id, signal_number(), &info) == 0;
}

bool thread_gone(pid_t id) { return ::syscall(SYS_tgkill, ::getpid(), id, 0) != 0 && errno == ESRCH; }

// The state the system gives a thread ('R' running or waiting for a
// processor, 'S' asleep, 'D' in a wait that no signal ends; '?' where it
// cannot be read), for the record.
char thread_state(pid_t id) {
    char stat[512];
    if (!read_task_file(id, "stat", stat, sizeof stat)) return '?';
    const char* end_of_name = std::strrchr(stat, ')');
    return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] != '\0' ? end_of_name[2] : '?';
}

// Whether the halt is pending for a thread (queued, not yet taken) and
// whether the thread blocks it, from its status in the system.
struct HaltSignal {
    bool known = false;
    bool pending = false;
    bool blocked = false;
    bool traced = false;
};

unsigned long long hex_after(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    unsigned long long v = 0;
    for (;; ++p) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return v;
        v = v << 4 | static_cast<unsigned long long>(d);
    }
}

HaltSignal halt_signal_of(pid_t id) {
    HaltSignal s;
    char status[4096];
    const int sig = signal_number();
    if (sig > 64 || !read_task_file(id, "status", status, sizeof status)) return s;
    const unsigned long long bit = 1ULL << (sig - 1);
    int seen = 0;
    for (const char* line = status; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, "SigPnd:", 7) == 0) {
            s.pending = (hex_after(line + 7) & bit) != 0;
            ++seen;
        } else if (std::strncmp(line, "SigBlk:", 7) == 0) {
            s.blocked = (hex_after(line + 7) & bit) != 0;
            ++seen;
        } else if (std::strncmp(line, "TracerPid:", 10) == 0) {
            const char* p = line + 10;
            while (*p == ' ' || *p == '\t') ++p;
            s.traced = *p != '0';
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    s.known = seen == 2;
    return s;
}

// A thread that has the halt pending for this long is not on a processor
// (where it would have taken it at once): it takes the halt before it runs
// again.
constexpr std::chrono::milliseconds kPendingSeen{2};

// Whether the halt's handler is still the signal's disposition (the program
// may have set its own since, or told the system to ignore the signal, which
// drops what was queued).
bool handler_in_place() {
    struct sigaction now {};
    return ::sigaction(signal_number(), nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
           now.sa_sigaction == on_signal;
}

}  // namespace

int signal_number() { return SIGRTMAX - 2; }

void name_the_record() {
    const char* path = std::getenv("ZELVO_END_RECORD");
    if (path == nullptr) return;
    const std::size_t n = std::min(std::strlen(path), sizeof record_path - 1);
    std::memcpy(record_path, path, n);
    record_path[n] = '\0';
}

bool recording() { return record_path[0] != '\0'; }

void record(const char* format, ...) {
    if (record_path[0] == '\0') return;
    char line[256];
    const int pid = std::snprintf(line, sizeof line, "%d: ", static_cast<int>(::getpid()));
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + pid, sizeof line - 1 - pid, format, args);
    va_end(args);
    if (pid <= 0 || n <= 0) return;
    std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(pid + n), sizeof line - 2);
    line[size++] = '\n';
    const int fd = ::open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line, size);
    (void)ignored;
    ::close(fd);
}

void began(Clock::time_point start) { end_began.store(start.time_since_epoch().count(), std::memory_order_seq_cst); }

long long ms_since_the_end_began(Clock::time_point t) {
    const Clock::rep start = end_began.load(std::memory_order_seq_cst);
    if (start == 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::time_point(Clock::duration(start))).count();
}

bool read_task_file(pid_t id, const char* name, char* buffer, std::size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(id), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == size - 1) break;
    }
    ::close(fd);
    buffer[got] = '\0';
    return got > 0;
}

#if defined(__GLIBC__)
namespace {

// How long the C library's exit handlers may take once threads were halted
// (a handler may wait for a lock a halted thread holds), and the halt itself
// with them, before the process ends anyway.
constexpr std::chrono::milliseconds kBackstop{5000};

// The status the program ends with, and when its C exit handlers began (in
// Clock's ticks; 0 until then): set by the first of them to run. When the
// halt began, and whether it is over.
std::atomic<int> exit_status{0};
std::atomic<Clock::rep> exit_began{0};
std::atomic<Clock::rep> halt_began{0};
std::atomic<bool> halt_over{false};

// The thread that the backstop watches: the one that halts the others, then
// the one that runs the C library's exit handlers (the same thread, as a rule).
// Its id and its CPU clock, set by that thread itself.
std::atomic<pid_t> watched_id{0};
std::atomic<clockid_t> watched_clock{0};
std::atomic<bool> watched_has_clock{false};

void watch_this_thread() {
    clockid_t clock;
    const bool has_clock = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0;
    watched_has_clock.store(false, std::memory_order_seq_cst);
    if (has_clock) watched_clock.store(clock, std::memory_order_seq_cst);
    watched_id.store(this_thread_id(), std::memory_order_seq_cst);
    watched_has_clock.store(has_clock, std::memory_order_seq_cst);
}

void note_the_exit(int status, void*) {
    watch_this_thread();
    exit_status.store(status, std::memory_order_seq_cst);
    exit_began.store(Clock::now().time_since_epoch().count(), std::memory_order_seq_cst);
    record("exit status %d", status);
}

// Whether the watched thread is stuck: neither runnable nor given time on a
// core for kStill. A thread that waits for a lock a halted thread holds is;
// one that a busy machine leaves waiting for its core, however long, is not,
// nor one that gets a moment of it now and then: the end never cuts short
// exit handlers that are merely slow.
constexpr std::chrono::milliseconds kStill{1000};

struct Stillness {
    pid_t id = 0;
    long long cpu_ns = -1;
    Clock::time_point since{};
};

bool stuck(Stillness& still) {
    const Clock::time_point now = Clock::now();
    const pid_t id = watched_id.load(std::memory_order_seq_cst);
    long long cpu_ns = -1;
    struct timespec t;
    if (watched_has_clock.load(std::memory_order_seq_cst) &&
        ::clock_gettime(watched_clock.load(std::memory_order_seq_cst), &t) == 0)
        cpu_ns = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    if (id == 0) return true;  // (never: the halt's thread is watched from its start)
    // Runnable: running, or waiting for a core. Read with system calls into
    // this thread's stack alone: a halted thread may hold the allocator's lock.
    if (id != still.id || cpu_ns != still.cpu_ns || thread_state(id) == 'R') {
        still = {id, cpu_ns, now};
        return false;
    }
    return now - still.since >= kStill;
}

// Whether the backstop's thread runs yet, and whether it is needed no more.
std::atomic<bool> backstop_started{false};
std::atomic<bool> backstop_not_needed{false};

bool past(const std::atomic<Clock::rep>& since, std::chrono::milliseconds how_long) {
    const Clock::rep at = since.load(std::memory_order_seq_cst);
    return at != 0 && Clock::now() - Clock::time_point(Clock::duration(at)) >= how_long;
}

// The backstop: a thread that ends the process should the C library's exit
// handlers not be done within kBackstop, or the halt and those handlers not
// have begun within kParking + kBackstop of the halt's start (then with
// status 1: the program's own is not known before its exit), and the thread
// at them be stuck (see stuck). Never joined;
// it ends by itself once the work ended in time, so that a program that
// embeds the host and goes on after finalizing it keeps no thread of the
// library's (and is not timed until it calls exit once the halt is over).
void* end_at_the_latest(void*) {
    ::pthread_setname_np(::pthread_self(), "zelvo backstop");  // a system call for this thread, no memory taken
    backstop_started.store(true, std::memory_order_seq_cst);
    Stillness still;
    for (;;) {
        if (backstop_not_needed.load(std::memory_order_seq_cst)) return nullptr;
        // Looked at all along while timed (not while an embedding program
        // goes on after a halt that was over), so that a thread stuck well
        // before a bound is ended at that bound.
        const bool timed = exit_began.load(std::memory_order_seq_cst) != 0 ||
                           (halt_began.load(std::memory_order_seq_cst) != 0 && !halt_over.load(std::memory_order_seq_cst));
        const bool is_stuck = timed && stuck(still);
        if (past(exit_began, kBackstop) && is_stuck) {
            record("backstop ends the process");
            ::_exit(exit_status.load(std::memory_order_seq_cst));
        }
        if (exit_began.load(std::memory_order_seq_cst) == 0 && !halt_over.load(std::memory_order_seq_cst) &&
            past(halt_began, kParking + kBackstop) && is_stuck) {
            record("backstop ends the process in the halt");
            ::_exit(EXIT_FAILURE);
        }
        struct timespec pause_ = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause_, nullptr);
    }
}

// The fallback when a thread at work did not halt: the first of the C
// library's exit handlers ends the process with its status, skipping the
// others (the crypto library's clean-up among them), and without writing
// what the C library buffers (its streams' locks may be held for good).
void end_beside_work(int status, void*) {
    record("exit status %d, exit handlers skipped", status);
    ::_exit(status);
}

// Whether every thread at work halted (1) or not (2): what the first of the
// C library's exit handlers does then.
std::atomic<int> threads_halted{0};

void exit_after_halting(int status, void*) {
    const int halted = threads_halted.load(std::memory_order_seq_cst);
    if (halted == 2) end_beside_work(status, nullptr);
    if (halted == 1) note_the_exit(status, nullptr);
}

}  // namespace

void ready_the_backstop() {
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);  // the program's signals go elsewhere
    pthread_t thread;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        ::pthread_attr_setstacksize(&attr, 64 * 1024);
        backstop_not_needed.store(false, std::memory_order_seq_cst);
        if (::pthread_create(&thread, &attr, end_at_the_latest, nullptr) != 0)
            record("no backstop");
        else
            record("backstop ready");
        ::pthread_attr_destroy(&attr);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::on_exit(exit_after_halting, nullptr);
}

void not_needed() { backstop_not_needed.store(true, std::memory_order_seq_cst); }
#else
void ready_the_backstop() {}
void not_needed() {}
#endif

bool halt(const std::vector<Target>& targets) {
#if defined(__GLIBC__)
    // The backstop's thread under way first (a moment at most; nothing else is asked of it).
    const Clock::time_point started_by = Clock::now() + std::chrono::milliseconds(200);
    while (!backstop_started.load(std::memory_order_seq_cst) && Clock::now() < started_by)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    watch_this_thread();
    halt_began.store(Clock::now().time_since_epoch().count(), std::memory_order_seq_cst);
#endif
    const Clock::time_point until = Clock::now() + kParking;
    const std::size_t n = targets.size();
    auto* table = new (std::nothrow) Slot[n == 0 ? 1 : n];
    // Per thread: whether the halt was queued for it, whether it blocked the
    // signal before, and since when its halt is seen pending.
    struct Seen {
        bool sent = false;
        bool blocked_before = false;
        Clock::time_point pending_since{};
    };
    auto* seen = new (std::nothrow) Seen[n == 0 ? 1 : n];
    bool all = n == 0;
    if (table != nullptr && seen != nullptr && install_the_handler()) {
        for (std::size_t i = 0; i < n; ++i) table[i].id.store(targets[i].id, std::memory_order_relaxed);
        slot_count.store(static_cast<int>(n), std::memory_order_seq_cst);
        slots.store(table, std::memory_order_seq_cst);
        for (std::size_t i = 0; i < n; ++i) {
            seen[i].blocked_before = halt_signal_of(targets[i].id).blocked;
            seen[i].sent = send_halt(targets[i].id);
        }
        // Halted: it said so (in the halt's handler), or is gone, or sleeps in
        // its join for good, or has a halt queued that it does not block, seen
        // pending off every processor with the halt's handler in place: it
        // takes that halt before it runs again. A thread that shows no halt
        // pending and has not said so either took one that is not through yet
        // (the system writes the handler's frame on the thread's stack first,
        // which can wait for memory for seconds on a loaded machine, state D),
        // or the halt went elsewhere: the program had the signal ignored, which
        // drops it, or its own handler in place, which returns to the work.
        // Such a thread is sent another halt, which then shows pending (or
        // reaches the handler); nothing else counts it. Nor does a blocked
        // signal (a handler of the program's running) or a debugger holding
        // the thread (it may pass the signal on or not) count for anything.
        const auto halted = [&](std::size_t i, Clock::time_point now, bool may_send) {
            if (table[i].halted.load(std::memory_order_seq_cst) || targets[i].joining || thread_gone(targets[i].id))
                return true;
            if (seen[i].blocked_before) return false;
            const HaltSignal s = halt_signal_of(targets[i].id);
            if (!s.known || s.blocked || s.traced || !s.pending || !handler_in_place()) {
                seen[i].pending_since = Clock::time_point{};
                if (may_send && s.known && !s.pending && !s.blocked) seen[i].sent = send_halt(targets[i].id);
                return false;
            }
            if (seen[i].pending_since == Clock::time_point{}) seen[i].pending_since = now;
            return now - seen[i].pending_since >= kPendingSeen;
        };
        std::size_t stopped = 0;
        for (;;) {
            stopped = 0;
            const Clock::time_point now = Clock::now();
            for (std::size_t i = 0; i < n; ++i) stopped += halted(i, now, true) ? 1 : 0;
            if (stopped == n || Clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        record("stopped %zu of %zu threads at %lld", stopped, n, ms_since_the_end_began(Clock::now()));
        if (stopped != n && recording()) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!halted(i, Clock::now(), false)) {
                    const HaltSignal s = halt_signal_of(targets[i].id);
                    record("a thread not stopped, in state %c (halt sent %d, blocked before %d, status read %d, "
                           "pending %d, blocked %d, traced %d, handler in place %d)",
                           thread_state(targets[i].id), seen[i].sent, seen[i].blocked_before, s.known, s.pending,
                           s.blocked, s.traced, handler_in_place());
                }
            }
        }
        all = stopped == n;
    }
#if defined(__GLIBC__)
    threads_halted.store(all ? 1 : 2, std::memory_order_seq_cst);
    halt_over.store(true, std::memory_order_seq_cst);
#endif
    return all;
}

}  // namespace zelvo::bind::halt
