/*
 * Passes the core's log records to host loggers: the core asks enabled() and emit() on one sink,
 * and both find the host logger by name through the cache in logger().
 */
#include "core/logging.hpp"

#include <map>
#include <variant>
#include <vector>

#include "core/signals.hpp"
#include "zelvo/core.hpp"

namespace zelvo::bind {

namespace {

class HostLogSink : public log::Sink {
public:
    bool enabled(std::string_view name, int level) override {
        HostLock gil;
        return logger(std::string(name)).attr("isEnabledFor")(level).cast<bool>();
    }
    void emit(std::string_view name, int level, std::string_view format,
              const std::vector<log::Arg>& args) override {
        HostLock gil;
        // Positional arguments for Logger.log(level, format, *args): a record with two arguments
        // gives four slots, the arguments in 2 and 3.
        py::tuple t(args.size() + 2);
        t[0] = py::int_(level);
        t[1] = py::str(std::string(format));
        for (size_t i = 0; i < args.size(); ++i) {
            std::visit([&](const auto& v) { t[i + 2] = py::cast(v); }, args[i]);
        }
        call_back(logger(std::string(name)).attr("log"), t);
    }
};

}  // namespace

py::object logger(const std::string& name) {
    // Never destroyed, as its loggers could not be released after the interpreter has ended.
    static auto* cache = new std::map<std::string, py::object>();
    auto it = cache->find(name);
    if (it != cache->end()) return it->second;
    py::object l = py::module_::import("logging").attr("getLogger")(name);
    cache->emplace(name, l);
    return l;
}

void install_log_sink() {
    static log::Sink* sink = new HostLogSink();
    log::set_sink(sink);
}

}  // namespace zelvo::bind
