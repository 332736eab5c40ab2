#include "base/thread_state.h"

namespace orbisto {

ThreadState& make_thread_state() {
    // Owns the state; destroyed when the thread ends, it empties the slot
    // before the state goes.
    struct Owner {
        std::unique_ptr<ThreadState> state;
        ~Owner() { thread_scopes.state = nullptr; }
    };
    thread_local Owner owner;
    if (!owner.state) owner.state = std::make_unique<ThreadState>();
    thread_scopes.state = owner.state.get();
    return *owner.state;
}

}  // namespace orbisto
