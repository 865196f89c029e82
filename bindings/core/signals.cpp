#include "core/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/halt.hpp"
#include "core/logging.hpp"
#include "zelvo/crypto.hpp"
#include "zelvo/helper_threads.hpp"
#include "zelvo/waits.hpp"

namespace zelvo::bind {

namespace {

// References dropped without the interpreter lock, waiting for a thread that
// holds it. Never destroyed: threads may still use them while the process
// ends.
std::mutex& unreleased_lock() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<PyObject*>& unreleased() {
    static auto* v = new std::vector<PyObject*>();
    return *v;
}
std::atomic<bool> any_unreleased{false};

// A thread the host ends while it takes the interpreter lock: the unwinding
// that would end it stops here, and the thread waits for the process to end.
[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

// Every place where the library takes the interpreter lock, or runs host code
// that may take it back, goes through here: `take` is that call of the host
// (PyEval_RestoreThread, PyGILState_Ensure, a call of host code). Once the
// host finalizes, it ends a thread other than its own inside such a call,
// by an unwinding (abi::__forced_unwind) that no one may stop: it would end
// the process at the first frame that may not throw (a destructor), and
// release host objects on its way without the lock while the host tears them
// down. Caught here, the first frame of the library it meets, the thread
// stops for good instead and touches nothing; the end of the process ends it
// (the host's later versions stop such a thread the same way). Nothing but
// that unwinding comes out of the host's C calls.
template <class Take>
ZELVO_CATCHES_THREAD_END auto entering_host(Take&& take) -> decltype(take()) {
    try {
        return std::forward<Take>(take)();
    } catch (abi::__forced_unwind&) {
        wait_for_the_end();
    }
}

#if defined(__GLIBC__)
}  // namespace
}  // namespace zelvo::bind
// The C library's way of registering what runs as a thread is ended (what
// pthread_cleanup_push does in C), declared for C only.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute);
namespace zelvo::bind {
namespace {

// Host code that the library calls with the lock held (a subclass's method,
// the host's hmac module, a finalizer that an allocation lets the host's
// collector run) may give the lock up and take it back anywhere inside, and
// the host ends the thread there too. The C library runs the handlers
// registered its C way at the first step of that unwinding, before it unwinds
// any frame, where the handler is held outside the thread's stack: such a
// handler, registered for as long as the thread is in a call of the library,
// stops the thread before the unwinding reaches any frame of the library. It
// is taken off as the call ends, so a thread ended outside the library ends
// as the host ends it.
void stop_the_thread(void*) { wait_for_the_end(); }

struct StopBeforeUnwinding {
    std::unique_ptr<_pthread_cleanup_buffer> handler{new (std::nothrow) _pthread_cleanup_buffer()};
    bool registered = false;
};
thread_local StopBeforeUnwinding stop_before_unwinding;

void stop_before_unwinding_the_library() {
    StopBeforeUnwinding& s = stop_before_unwinding;
    if (s.handler == nullptr || s.registered) return;
    _pthread_cleanup_push(s.handler.get(), stop_the_thread, nullptr);
    s.registered = true;
}

void unwind_the_library_again() {
    StopBeforeUnwinding& s = stop_before_unwinding;
    if (!s.registered) return;
    _pthread_cleanup_pop(s.handler.get(), 0);
    s.registered = false;
}
#else
void stop_before_unwinding_the_library() {}
void unwind_the_library_again() {}
#endif

// Takes the interpreter lock back for the state this thread gave up, without
// looking into the state (which the host may have freed as it ends).
void restore_host_lock(PyThreadState* state) {
    entering_host([state] { PyEval_RestoreThread(state); });
}

// The threads in a call of the library that the end of the host waits for
// (those that came in before that wait began), this thread's depth of calls
// and whether its call is one of them; set once that wait has begun (a call
// that comes in later is served, not waited for), and whether this thread
// runs it.
std::atomic<int> inside{0};
thread_local int calls_here = 0;
thread_local bool counted_here = false;
std::atomic<bool> ending{false};
thread_local bool ending_here = false;

// The threads running the library's work without the interpreter lock, and
// how often this thread is one of them. When the host has ended, the C
// library's exit handlers run next, the crypto library's clean-up among them:
// a daemon thread still generating a key or reading a document would work on
// what they free. So the end of the host waits for that work to end (a thread
// then stops where it would take the lock back); a wait of its own (a lock
// file, a transfer) ends at its next check of the host's signals.
std::atomic<int> working{0};
thread_local int working_here = 0;

// What the end of the host knows of a thread that has run the library's work
// without the interpreter lock: its id in the system, whether it is in a call
// and how deep in such work it is. A thread of that work asleep in a system
// call for good (a FIFO that no one reads, a device that does not answer)
// holds nothing the end needs and touches nothing that the exit handlers
// free until it wakes: the end does not wait for it, and it stops where it
// takes the interpreter lock back.
struct WorkingThread {
    pid_t id = 0;
    std::atomic<int> calls{0};
    std::atomic<int> work{0};
    // How many of the library's waits for another process or a peer (a
    // lock's pause between attempts, a transfer's wait for the network) it is
    // in: such a thread has begun no work that the end must let finish, and
    // counts as asleep for good.
    std::atomic<int> waiting{0};
    // How many helper threads it has started and not yet joined (see
    // helper_threads): it sleeps while they work, and works for as long as
    // they do.
    std::atomic<int> helpers{0};
    // Whether it has done its own jobs and only joins those helpers.
    std::atomic<bool> joining{false};
    // How many jobs of helper threads of the library it runs (see
    // helper_threads): the end stops it with the threads at work.
    std::atomic<int> helper_jobs{0};
    // How deep it is in host code that the library calls back (a
    // subclass's method, a logging handler, a function put in place of one
    // of kontocheck's): no work of the library's.
    std::atomic<int> in_host{0};
    // Seen by the thread that waits at the end only.
    long long switches = -1;
    std::chrono::steady_clock::time_point asleep_since{};
};

// Set once the end of the program stops the threads still at the library's
// work (see stop_the_threads_at_work): from then on nothing takes the lock
// below, which a stopped thread may hold.
std::atomic<bool> stopping_threads{false};
thread_local bool locked_for_fork = false;

// Never destroyed: daemon threads may still use them while the process ends.
std::mutex& threads_lock() {
    static std::mutex* m = [] {
        ::pthread_atfork(
            [] {
                if (stopping_threads.load(std::memory_order_seq_cst)) return;
                threads_lock().lock();
                locked_for_fork = true;
            },
            [] {
                if (std::exchange(locked_for_fork, false)) threads_lock().unlock();
            },
            [] {
                if (std::exchange(locked_for_fork, false)) threads_lock().unlock();
            });
        return new std::mutex();
    }();
    return *m;
}
std::vector<WorkingThread*>& working_threads() {
    static auto* v = new std::vector<WorkingThread*>();
    return *v;
}

struct ThisWorkingThread {
    WorkingThread* record = nullptr;
    ~ThisWorkingThread() {
        // The record stays once threads are stopped (the thread that runs
        // the C library's exit handlers ends its own here).
        if (record == nullptr || stopping_threads.load(std::memory_order_seq_cst)) return;
        std::lock_guard<std::mutex> guard(threads_lock());
        auto& all = working_threads();
        all.erase(std::remove(all.begin(), all.end(), record), all.end());
        delete record;
    }
};
thread_local ThisWorkingThread this_working_thread;

WorkingThread& working_thread() {
    if (this_working_thread.record == nullptr) {
        auto* record = new WorkingThread();
        record->id = static_cast<pid_t>(::gettid());
        std::lock_guard<std::mutex> guard(threads_lock());
        working_threads().push_back(record);
        this_working_thread.record = record;
    }
    return *this_working_thread.record;
}

// How long a thread must have slept without waking to count as asleep for
// good: in a system call that waits for a time (poll, a lock, a sleep),
// longer than any of the library's waits between two checks of the host's
// signals (a transfer checks them at least once a second); in any other (an
// open, read or write that waits for another process), long enough to be
// seen twice.
constexpr std::chrono::milliseconds kAsleepInAWait{1500};
constexpr std::chrono::milliseconds kAsleepInACall{20};

bool waits_for_a_time(long call) {
    static const long waits[] = {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_nanosleep
        SYS_nanosleep,
#endif
#ifdef SYS_futex_waitv
        SYS_futex_waitv,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
        SYS_ppoll, SYS_pselect6, SYS_epoll_pwait, SYS_futex, SYS_clock_nanosleep,
    };
    return std::find(std::begin(waits), std::end(waits), call) != std::end(waits);
}

// Whether the thread has slept in one system call, without waking, for as
// long as that call needs to count (see above). False for a thread that is
// gone.
bool asleep_for_good(WorkingThread& t, std::chrono::steady_clock::time_point now) {
    char status[4096];
    if (!halt::read_task_file(t.id, "status", status, sizeof status)) return false;
    bool sleeping = false;
    long long switches = -1;
    for (const char* line = status; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, "State:", 6) == 0) {
            const char* p = line + 6;
            while (*p == ' ' || *p == '\t') ++p;
            sleeping = *p == 'S';
        } else if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) {
            switches = std::atoll(line + 24);
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    if (!sleeping || switches < 0 || switches != t.switches) {
        t.switches = sleeping ? switches : -1;
        t.asleep_since = now;
        return false;
    }
    char call[256];
    // "running" or a number: the call it sleeps in (unknown: as a wait).
    const bool in_a_call = halt::read_task_file(t.id, "syscall", call, sizeof call) && call[0] >= '0' && call[0] <= '9' &&
                           !waits_for_a_time(std::atol(call));
    return now - t.asleep_since >= (in_a_call ? kAsleepInACall : kAsleepInAWait);
}

// The threads in a call (`in_call`) or all threads, running the library's
// work without the lock and asleep in one system call for good; and how deep
// in that work they are.
struct Asleep {
    int threads = 0;
    int work = 0;
};
Asleep asleep_for_good(bool in_call) {
    Asleep asleep;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(threads_lock());
    for (WorkingThread* t : working_threads()) {
        const int work = t->work.load(std::memory_order_acquire);
        if (work == 0 || (in_call && t->calls.load(std::memory_order_acquire) == 0)) continue;
        if (t->helpers.load(std::memory_order_seq_cst) > 0) {
            t->switches = -1;  // awake again once they are joined
            continue;
        }
        if (t->waiting.load(std::memory_order_seq_cst) == 0 && !asleep_for_good(*t, now)) continue;
        ++asleep.threads;
        asleep.work += work;
    }
    return asleep;
}

// How many threads in a call that the end of the host waits for are at the
// library's work without the interpreter lock (generating a key, reading a
// key file, with helpers of their own or alone), and neither waiting nor
// asleep for good.
int at_work_in_calls() {
    int at_work = 0;
    {
        std::lock_guard<std::mutex> guard(threads_lock());
        for (WorkingThread* t : working_threads()) {
            if (t->work.load(std::memory_order_acquire) > 0 && t->calls.load(std::memory_order_acquire) > 0)
                ++at_work;
        }
    }
    return at_work - asleep_for_good(true).threads;
}

// How many threads in a call that the end of the host waits for have not
// done the library's own work that call began: those at it without the
// interpreter lock (at_work_in_calls), and those in the library's own code
// with the lock held or being taken back (storing what a key generation
// made, say), that is, neither in host code that the library called back
// nor in one of its waits.
int unfinished_calls() {
    int in_own_code = 0;
    {
        std::lock_guard<std::mutex> guard(threads_lock());
        for (WorkingThread* t : working_threads()) {
            if (t == this_working_thread.record || t->calls.load(std::memory_order_acquire) == 0) continue;
            if (t->work.load(std::memory_order_acquire) == 0 && t->in_host.load(std::memory_order_seq_cst) == 0 &&
                t->waiting.load(std::memory_order_seq_cst) == 0 && t->helpers.load(std::memory_order_seq_cst) == 0)
                ++in_own_code;
        }
    }
    return at_work_in_calls() + in_own_code;
}

bool host_ending();

// Marks this thread as in one of the library's waits (see WorkingThread). As
// a wait ends once the host finalizes, a thread other than the one that
// finalizes stops there for good, still marked, before it goes on with
// anything (the crypto library's state, which the C library's exit handlers
// free, among it): the end no longer waited for it. The mark is taken off
// before the host is asked, so that the end, which asks the other way round,
// sees either the thread still marked or the thread going on.
void mark_waiting(bool begins) noexcept {
    if (begins) {
        try {
            working_thread().waiting.fetch_add(1, std::memory_order_seq_cst);
        } catch (...) {  // out of memory: the thread is not marked
        }
        return;
    }
    WorkingThread* t = this_working_thread.record;
    if (t == nullptr || t->waiting.load(std::memory_order_relaxed) == 0) return;
    t->waiting.fetch_sub(1, std::memory_order_seq_cst);
    if (!host_ending() || ending_here || static_cast<pid_t>(::gettid()) == ::getpid()) return;
    t->waiting.fetch_add(1, std::memory_order_seq_cst);
    wait_for_the_end();
}

[[noreturn]] void stay_stopped();

// Counts the helper threads this thread starts (change > 0) and joins (-1),
// and marks it as only joining them from now on (0): see
// WorkingThread::helpers. A thread that wakes from a join once the end has
// halted the threads at work stops there for good: the end counted it among
// them without a signal (the program's thread may block it), as it sleeps
// until halted helpers end.
void count_helpers(int change) noexcept {
    WorkingThread* t = nullptr;
    try {
        t = &working_thread();
    } catch (...) {  // out of memory: the thread is not marked
        return;
    }
    if (change == 0) {
        t->joining.store(true, std::memory_order_seq_cst);
        return;
    }
    if (t->helpers.fetch_add(change, std::memory_order_seq_cst) + change > 0 || change > 0) return;
    const bool joined = t->joining.exchange(false, std::memory_order_seq_cst);
    if (joined && stopping_threads.load(std::memory_order_seq_cst)) stay_stopped();
}


// For the test suite only (set_late_helpers_for_tests): helper jobs that
// begin go on only once the end stops the threads at work, and the end
// signals those threads once as many have stayed stopped as it found helpers.
std::atomic<bool> late_helpers{false};
std::atomic<int> stayed_stopped{0};

// Stops this thread for good, before it does anything more: the end of the
// program stopped the library's work (see stop_the_threads_at_work). The end
// may have counted this thread among those at work just before it came here
// and then signals it: that signal stays unblocked, so that its handler says
// that the thread stopped (with every other signal blocked, the end would
// wait for it in vain and skip the C library's exit handlers).
[[noreturn]] void stay_stopped() {
    sigset_t all;
    ::sigfillset(&all);
    ::sigdelset(&all, halt::signal_number());
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    stayed_stopped.fetch_add(1, std::memory_order_seq_cst);
    for (;;) ::pause();
}

void begin_work() {
    working.fetch_add(1, std::memory_order_seq_cst);
    ++working_here;
    WorkingThread& t = working_thread();
    if (counted_here) t.calls.store(1, std::memory_order_release);
    t.work.fetch_add(1, std::memory_order_seq_cst);
    // Work that begins once the end has looked for the threads at work.
    if (stopping_threads.load(std::memory_order_seq_cst)) stay_stopped();
}

// A helper thread's job begins (true) or is done: see helper_threads.
void helper_at_work(bool begins) noexcept {
    try {
        working_thread().helper_jobs.fetch_add(begins ? 1 : -1, std::memory_order_seq_cst);
    } catch (...) {  // out of memory: the thread is not marked
    }
    if (begins && late_helpers.load(std::memory_order_relaxed)) {
        while (!stopping_threads.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (begins && stopping_threads.load(std::memory_order_seq_cst)) stay_stopped();
}

void end_work() {
    working_thread().work.fetch_sub(1, std::memory_order_acq_rel);
    --working_here;
    working.fetch_sub(1, std::memory_order_acq_rel);
}

// The whole end of the host, from the start of the wait for calls (below)
// to the C library's exit handlers, is bounded: that wait takes at most
// calls_wait_ms, the wait for the library's work once the host has
// finalized ends kStopping later at the latest, and the threads still at it
// then are stopped within kParking.
using EndClock = halt::Clock;
constexpr std::chrono::milliseconds kStopping{500};
using halt::kParking;
using halt::ms_since_the_end_began;
using halt::record;

// How long the end of the host waits for the threads in a call of the
// library (shortened by the test suite only).
std::atomic<long long> calls_wait_ms{9000};

// When the end of the host is over at the latest, in EndClock's ticks since
// its epoch; 0 until the wait for calls begins.
std::atomic<EndClock::rep> end_deadline{0};

EndClock::time_point end_of_the_end() {
    EndClock::rep ticks = end_deadline.load(std::memory_order_seq_cst);
    if (ticks == 0) {
        // The wait for calls never ran (the host's exit handlers were
        // cleared): only the time to stop the work.
        ticks = (EndClock::now() + kStopping).time_since_epoch().count();
        EndClock::rep unset = 0;
        if (!end_deadline.compare_exchange_strong(unset, ticks, std::memory_order_seq_cst)) ticks = unset;
    }
    return EndClock::time_point(EndClock::duration(ticks));
}

// Whether a thread of the library's work without the interpreter lock is
// still at it (one asleep for good is not).
bool work_left() {
    const int left = working.load(std::memory_order_acquire);
    return left > 0 && left > asleep_for_good(false).work;
}

// Halts, within kParking, every thread other than this one that is at the
// library's work (a call without the interpreter lock, a helper's job) once
// the host has finalized, so that the C library's exit handlers run as they
// would without the library (see halt.hpp). Whether every such thread halted.
bool stop_the_threads_at_work() {
    stopping_threads.store(true, std::memory_order_seq_cst);
    const auto self = static_cast<pid_t>(::gettid());
    std::vector<halt::Target> targets;
    int helpers = 0;
    {
        std::lock_guard<std::mutex> guard(threads_lock());
        for (WorkingThread* t : working_threads()) {
            if (t->id == self) continue;
            const bool helping = t->helper_jobs.load(std::memory_order_seq_cst) > 0;
            if (t->work.load(std::memory_order_seq_cst) > 0 || helping) {
                // Asleep in its join for good once its helpers halt: it stops
                // as it wakes (see count_helpers).
                const bool joining = t->joining.load(std::memory_order_seq_cst) &&
                                     t->helpers.load(std::memory_order_seq_cst) > 0;
                targets.push_back({t->id, joining});
            }
            helpers += helping ? 1 : 0;
        }
    }
    if (late_helpers.load(std::memory_order_relaxed)) {
        const EndClock::time_point by = EndClock::now() + std::chrono::seconds(2);
        while (stayed_stopped.load(std::memory_order_seq_cst) < helpers && EndClock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return halt::halt(targets);
}

// Run as the host has finalized, before the C library's exit handlers.
void wait_for_work_at_exit() {
    crypto::RsaKey::stop_generating();  // the longest work, and no one waits for its key
    // Bounded: work that never ends must not keep the process alive.
    const EndClock::time_point until = end_of_the_end();
    if (work_left()) halt::ready_the_backstop();
    while (work_left()) {
        if (EndClock::now() >= until) {
            record("work left at %lld", ms_since_the_end_began(EndClock::now()));
            stop_the_threads_at_work();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    halt::not_needed();
    record("work done at %lld", ms_since_the_end_began(EndClock::now()));
}

// Called with the interpreter lock held, before the first work without it.
void watch_the_end() {
    static const bool watching = [] {
        Py_AtExit(wait_for_work_at_exit);
        waits::set_hook(mark_waiting);
        helper_threads::set_hook(count_helpers);
        helper_threads::set_helper_hook(helper_at_work);
        helper_threads::set_halt_signal(halt::signal_number());
        // A forked child has the forking thread only.
        ::pthread_atfork(nullptr, nullptr, [] {
            working.store(working_here);
            // This thread has an id of its own in the child.
            if (this_working_thread.record != nullptr)
                this_working_thread.record->id = static_cast<pid_t>(::gettid());
        });
        return true;
    }();
    (void)watching;
}

// The state this thread gave up through without_host_lock while it does not
// hold the lock; null while it holds it or never gave it up.
thread_local PyThreadState* released_state = nullptr;

// Whether the thread whose state is `state` holds the interpreter lock:
// asked without looking into the state or the host's record of this thread
// (either may be gone while the host ends).
bool holds_host_lock(PyThreadState* state) {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* holder = PyThreadState_GetUnchecked();
#else
    PyThreadState* holder = _PyThreadState_UncheckedGet();
#endif
    return state != nullptr && holder == state;
}

// Whether the wait below has run (under the interpreter lock).
bool calls_waited = false;

// Set as the host begins to end (see host_begins_to_end), before any of its
// exit handlers runs, or by the wait below when the host does not say so.
std::atomic<bool> exit_begun{false};

// Tells the program, on the library's logger, that `threads` threads did not
// finish the call the end waited for.
void warn_unfinished(int threads) {
    const bool one = threads == 1;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(calls_wait_ms.load()) / 1000.0);
    const std::string who =
        one ? std::string("a thread is still in a call") : std::to_string(threads) + " threads are still in calls";
    const std::string text = "the program ends while " + who + " of zelvo after waiting " + seconds + " s for " +
                             (one ? "it: what that call began" : "them: what those calls began") +
                             " (a key generated, a key file read or saved) is not done; join such threads before "
                             "the program ends";
    try {
        call_back_with(logger("zelvo").attr("warning"), text);
    } catch (py::error_already_set&) {  // a handler that fails: as the host's logging would
    }
}

// The last of the host's exit handlers to run but those registered before
// the library's first call (registered at that call: usually as the library
// is imported, so that a program's own handlers registered after its imports
// run before it, and may still stop and join the daemon threads that use the
// library). Waits without the lock, for a bounded time, until the other
// threads that were in a call of the library as it began have left it, so
// that the work they began is done (a key file saved, a key made) before the
// host finalizes. Every thread is served on: the exit handlers registered
// before the library's first call run after this one, and may still wait
// for what other threads do with the library (a flush through threads of
// its own, a queue listener stopped). Runs once.
PyObject* wait_for_calls_at_exit(PyObject*, PyObject*) {
    if (calls_waited) Py_RETURN_NONE;
    calls_waited = true;
    exit_begun.store(true, std::memory_order_seq_cst);
    ending_here = true;
    ending.store(true, std::memory_order_seq_cst);
    const int mine = counted_here ? 1 : 0;
    bool interrupted = false, done = false;
    PyThreadState* state = PyEval_SaveThread();
    using clock = EndClock;
    const clock::time_point start = clock::now(),
                            until = start + std::chrono::milliseconds(calls_wait_ms.load());
    halt::began(start);
    EndClock::rep unset = 0;
    end_deadline.compare_exchange_strong(unset, (until + kStopping).time_since_epoch().count(),
                                         std::memory_order_seq_cst);
    record("calls wait %lld, work stops at %lld, threads stopped by %lld", calls_wait_ms.load(),
               ms_since_the_end_began(end_of_the_end()), ms_since_the_end_began(end_of_the_end() + kParking));
    clock::time_point signals_checked = start;
    for (;;) {
        const int others = inside.load(std::memory_order_seq_cst) - mine;
        if (others <= 0 || others <= asleep_for_good(true).threads) {
            done = true;
            break;
        }
        if (clock::now() >= until) break;
        // Ctrl-C (or a handler of the program's that raises) ends the wait
        // as its time limit does, and is raised as a handler's would be.
        if (clock::now() - signals_checked > std::chrono::milliseconds(50)) {
            restore_host_lock(state);
            interrupted = PyErr_CheckSignals() != 0;
            state = PyEval_SaveThread();
            if (interrupted) {
                // What is left to stop the work: from now.
                end_deadline.store((clock::now() + kStopping).time_since_epoch().count(), std::memory_order_seq_cst);
                break;
            }
            signals_checked = clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The work the threads still at it began is not done: the host
    // finalizes, and they stop as they take its lock back.
    const int unfinished = done ? 0 : unfinished_calls();
    record("calls %s at %lld", done ? "done" : interrupted ? "interrupted" : "unfinished",
               ms_since_the_end_began(clock::now()));
    restore_host_lock(state);
    if (interrupted) return nullptr;
    if (unfinished > 0) warn_unfinished(unfinished);
    Py_RETURN_NONE;
}

PyMethodDef wait_def = {"_wait_for_calls", wait_for_calls_at_exit, METH_NOARGS, nullptr};

// Registers the wait with the host's exit handlers; they run the one
// registered last first.
void register_the_wait() {
    PyObject* hook = PyCFunction_New(&wait_def, nullptr);
    PyObject* atexit = hook ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(atexit);
    Py_XDECREF(hook);
}

// Run by the host's threading module as the host begins to end, before it
// joins the threads that are not daemons and before any exit handler runs:
// from then on, what other libraries free at their exit is left to the end
// of the process where daemon threads of the library may still use it
// (kontocheck's bank data; see host_exit_begun).
PyObject* host_begins_to_end(PyObject*, PyObject*) {
    exit_begun.store(true, std::memory_order_seq_cst);
    Py_RETURN_NONE;
}

void watch_the_calls() {
    static bool watching = false;  // under the interpreter lock
    if (watching) return;
    watching = true;
    halt::name_the_record();
    register_the_wait();
    // A forked child has the forking thread only: its end waits for no call
    // of another. A child forked once that wait has begun, by a thread other
    // than the one running the exit handlers (a pool's thread starting a
    // worker process), is a program of its own that is not ending: it is
    // served, and waits at its own end. One forked by that thread goes on
    // with the exit handlers.
    ::pthread_atfork(nullptr, nullptr, [] {
        inside.store(counted_here ? 1 : 0, std::memory_order_seq_cst);
        if (ending_here) return;
        ending.store(false, std::memory_order_seq_cst);
        calls_waited = false;
        end_deadline.store(0, std::memory_order_seq_cst);
    });
    static PyMethodDef def = {"_zelvo_begins_to_end", host_begins_to_end, METH_NOARGS, nullptr};
    PyObject* hook = PyCFunction_New(&def, nullptr);
    PyObject* threading = hook ? PyImport_ImportModule("threading") : nullptr;
    PyObject* done = threading && PyObject_HasAttrString(threading, "_register_atexit")
                         ? PyObject_CallMethod(threading, "_register_atexit", "O", hook)
                         : nullptr;
    if (done == nullptr) {
        // The threading module refuses once the host has begun to end (a
        // first call from an exit handler).
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) exit_begun.store(true, std::memory_order_seq_cst);
        PyErr_Clear();
    }
    Py_XDECREF(done);
    Py_XDECREF(threading);
    Py_XDECREF(hook);
}

bool host_ending() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void release_unreleased() {
    if (!any_unreleased.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> objects;
    {
        std::lock_guard<std::mutex> guard(unreleased_lock());
        objects.swap(unreleased());
        any_unreleased.store(false, std::memory_order_release);
    }
    for (PyObject* o : objects) Py_DECREF(o);
}

}  // namespace

namespace {

// This thread's call is no longer one the wait at the end of the host waits for.
void uncount_this_call() {
    if (!counted_here) return;
    counted_here = false;
    if (this_working_thread.record != nullptr) this_working_thread.record->calls.store(0, std::memory_order_release);
    inside.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace

LibraryCall::LibraryCall() {
    watch_the_calls();
    if (calls_here++ != 0) {
        if (this_working_thread.record != nullptr)
            host_depth_ = this_working_thread.record->in_host.exchange(0, std::memory_order_seq_cst);
        return;
    }
    stop_before_unwinding_the_library();
    // A call that comes in once the wait at the end has begun is not waited
    // for: threads that call the library over and over must not keep that
    // wait to its limit.
    if (ending.load(std::memory_order_seq_cst)) return;
    counted_here = true;
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (this_working_thread.record != nullptr) this_working_thread.record->calls.store(1, std::memory_order_release);
}

LibraryCall::~LibraryCall() {
    if (--calls_here != 0) {
        if (host_depth_ != 0 && this_working_thread.record != nullptr)
            this_working_thread.record->in_host.store(host_depth_, std::memory_order_seq_cst);
        return;
    }
    uncount_this_call();
    unwind_the_library_again();
}

HostLock::HostLock() {
    if (released_state != nullptr) {
        released_ = std::exchange(released_state, nullptr);
        end_work();
        restore_host_lock(released_);
        return;
    }
    // A thread of the library's own, which has never held the lock (or one
    // that holds it now): the host's state of a thread is not looked up
    // once the host is ending, as it may be gone.
    const bool held = PyGILState_Check() != 0;
    if (host_ending() && !held) wait_for_the_end();
    ensured_ = entering_host([] { return PyGILState_Ensure(); });
    state_ = PyThreadState_Get();
}

HostLock::~HostLock() {
    // Without the lock only while the host ends this thread (see LibraryCall).
    if (host_ending() && !holds_host_lock(released_ != nullptr ? released_ : state_)) return;
    if (released_ == nullptr) {
        PyGILState_Release(ensured_);
        return;
    }
    released_state = PyEval_SaveThread();
    begin_work();
}

py::object call_back(py::handle callable, py::handle args, py::handle kwargs) {
    // Marked for the end of the host (see unfinished_calls); a thread that
    // the host ends in there stays marked, and is stopped.
    WorkingThread* t = this_working_thread.record;
    if (t != nullptr) t->in_host.fetch_add(1, std::memory_order_seq_cst);
    PyObject* result = entering_host([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
    if (t != nullptr) t->in_host.fetch_sub(1, std::memory_order_seq_cst);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool host_exit_begun() { return exit_begun.load(std::memory_order_seq_cst); }

void set_exit_wait_for_tests(double seconds) {
    calls_wait_ms.store(static_cast<long long>(seconds * 1000));
}

void set_late_helpers_for_tests(bool on) { late_helpers.store(on, std::memory_order_seq_cst); }

int calls_inside_for_tests() {
    return inside.load(std::memory_order_seq_cst) - (counted_here ? 1 : 0);
}



void check_host_signals() {
    HostLock locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void release_host_object(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (released_state == nullptr && PyGILState_Check() != 0) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard<std::mutex> guard(unreleased_lock());
    try {
        unreleased().push_back(object);
        any_unreleased.store(true, std::memory_order_release);
    } catch (...) {  // out of memory: the object is kept
    }
}

namespace detail {

Released leave_host_lock() {
    watch_the_end();
    PyThreadState* state = PyEval_SaveThread();
    Released released{state, std::exchange(released_state, state)};
    begin_work();
    return released;
}

void take_host_lock_back(Released released, std::exception_ptr& failure) {
    released_state = nullptr;
    end_work();
    restore_host_lock(released.state);
    released_state = released.outer;
    release_unreleased();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace zelvo::bind
