#include "core/object_lock.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "core/signals.hpp"
#include "zelvo/waits.hpp"

namespace zelvo::bind {

namespace {

struct Entry {
    std::thread::id owner;
    int depth = 0;
    int waiting = 0;
};

void after_fork_child();

// Never destroyed: daemon threads may hold objects while the process ends.
std::mutex& table_lock() {
    static std::mutex* m = [] {
        ::pthread_atfork([] { table_lock().lock(); }, [] { table_lock().unlock(); }, after_fork_child);
        return new std::mutex();
    }();
    return *m;
}
std::condition_variable& changed() {
    static auto* c = new std::condition_variable();
    return *c;
}
std::unordered_map<const void*, Entry>& table() {
    static auto* t = new std::unordered_map<const void*, Entry>();
    return *t;
}
// How many times this process has come out of a fork as the child (under
// the table's lock).
unsigned long long forks = 0;

void forget(const void* object) {
    auto it = table().find(object);
    if (it != table().end() && it->second.depth == 0 && it->second.waiting == 0) table().erase(it);
}
// The child has this thread only: the objects other threads held or waited
// for are free in it.
void after_fork_child() {
    const std::thread::id me = std::this_thread::get_id();
    for (auto it = table().begin(); it != table().end();) {
        if (it->second.depth != 0 && it->second.owner == me) {
            it->second.waiting = 0;
            ++it;
        } else {
            it = table().erase(it);
        }
    }
    new (&changed()) std::condition_variable();
    ++forks;
    table_lock().unlock();
}

}  // namespace

ObjectLock::ObjectLock(const void* key) : object_(key) {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(table_lock());
        Entry& e = table()[object_];
        if (e.depth == 0 || e.owner == me) {
            e.owner = me;
            ++e.depth;
            return;
        }
        ++e.waiting;
    }
    // The entry is looked up again whenever the table's lock was given up: a
    // signal handler of the host's, run by the wait, may fork, and the child's
    // table no longer holds it where its holder was another thread (none is in
    // the child: the object is free there). This thread then waits there anew.
    without_host_lock([&] {
        std::unique_lock<std::mutex> guard(table_lock());
        unsigned long long seen = forks;
        auto entry = [&]() -> Entry& {
            Entry& e = table()[object_];
            if (seen != forks) {
                seen = forks;
                ++e.waiting;
            }
            return e;
        };
        while (entry().depth != 0) {
            // Only waiting for another thread of this process: marked as such
            // (see zelvo/waits.hpp), the mark taken off without the table's
            // lock, as the end of the host may stop the thread there.
            std::cv_status woken;
            {
                waits::Waiting waiting;
                woken = changed().wait_for(guard, std::chrono::milliseconds(50));
                guard.unlock();
            }
            guard.lock();
            if (woken == std::cv_status::no_timeout) continue;
            guard.unlock();
            try {
                check_host_signals();
            } catch (...) {
                guard.lock();
                --entry().waiting;
                forget(object_);
                throw;
            }
            guard.lock();
        }
        Entry& e = entry();
        --e.waiting;
        e.owner = me;
        e.depth = 1;
    });
}

ObjectLock::~ObjectLock() {
    std::lock_guard<std::mutex> guard(table_lock());
    auto it = table().find(object_);
    if (it == table().end() || --it->second.depth != 0) return;
    if (it->second.waiting == 0) table().erase(it);
    else changed().notify_all();
}

}  // namespace zelvo::bind
