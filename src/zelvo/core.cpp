#include "zelvo/core.hpp"

#include <atomic>

namespace zelvo::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void set_sink(Sink* s) noexcept { g_sink.store(s); }
Sink* sink() noexcept { return g_sink.load(); }

}  // namespace zelvo::log
