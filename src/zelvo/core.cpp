/*
 * Puts together the message texts of ErrnoError and keeps the process-wide slots for the log sink,
 * the wait and helper-thread hooks and the halt signal. The slots are atomics that start out null
 * or 0, so a setter in one thread and a reader in another need no lock. The pointers are stored as
 * given, so an installed sink has to outlive its use.
 */
#include "zelvo/core.hpp"
#include "zelvo/waits.hpp"
#include "zelvo/helper_threads.hpp"

#include <atomic>
#include <cstring>

#include "zelvo/host_text.hpp"

namespace zelvo {

// The base class is initialised first, so the message reads filename before the move into
// filename_ empties it.
ErrnoError::ErrnoError(int error_number, std::string filename)
    : OSError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) +
              (filename.empty() ? std::string() : ": " + host::repr(filename))),
      errno_(error_number),
      filename_(std::move(filename)) {}

ErrnoError::ErrnoError(int error_number, EmptyName)
    : OSError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": ''"),
      errno_(error_number),
      names_empty_(true) {}

ErrnoError::ErrnoError(int error_number, std::string filename, std::string text)
    : OSError("[Errno " + std::to_string(error_number) + "] " + text +
              (filename.empty() ? std::string() : ": " + host::repr(filename))),
      errno_(error_number),
      filename_(std::move(filename)),
      text_(std::move(text)) {}

}  // namespace zelvo

namespace zelvo::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void set_sink(Sink* s) noexcept { g_sink.store(s); }
Sink* sink() noexcept { return g_sink.load(); }

}  // namespace zelvo::log

namespace zelvo::waits {

namespace {
std::atomic<Hook> g_hook{nullptr};
}

void set_hook(Hook hook) noexcept { g_hook.store(hook); }

// The hook is read once and kept, so the destructor's call with false goes to the same hook that
// got true, even if set_hook() ran in between.
Waiting::Waiting() noexcept : hook_(g_hook.load()) {
    if (hook_ != nullptr) hook_(true);
}

Waiting::~Waiting() {
    if (hook_ != nullptr) hook_(false);
}

}  // namespace zelvo::waits

namespace zelvo::helper_threads {

namespace {
std::atomic<Hook> g_hook{nullptr};
std::atomic<HelperHook> g_helper_hook{nullptr};
std::atomic<int> g_halt_signal{0};
}

void set_hook(Hook hook) noexcept { g_hook.store(hook); }
Hook hook() noexcept { return g_hook.load(); }
void set_helper_hook(HelperHook hook) noexcept { g_helper_hook.store(hook); }
HelperHook helper_hook() noexcept { return g_helper_hook.load(); }
void set_halt_signal(int signal) noexcept { g_halt_signal.store(signal); }
int halt_signal() noexcept { return g_halt_signal.load(); }

}  // namespace zelvo::helper_threads
