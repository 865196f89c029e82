// The library's waits for another process or a peer: a lock's pause between
// two attempts, a transfer's wait for the network. Such a wait has begun no
// work that anyone must let finish; the binding marks the thread while it
// waits (the end of the program need not wait for it) and may stop the
// thread as its wait ends, before it goes on with anything.
#pragma once

namespace zelvo::waits {

// Called with true as a wait begins and with false as it ends; the call with
// false may not return (the thread then stops there, touching nothing).
using Hook = void (*)(bool begins) noexcept;

// Installs the hook (nullptr: none). Not owned.
void set_hook(Hook hook) noexcept;

// Marks this thread as waiting for as long as it lives.
class Waiting {
public:
    Waiting() noexcept;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    Hook hook_;
};

}  // namespace zelvo::waits
