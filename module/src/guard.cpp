/*
 * Keeps one process-wide flag that starts false, is set by mark_interpreter_going_away, and is
 * never cleared.
 */
#include "guard.hpp"

#include <atomic>

namespace tavrin_control {

namespace {
std::atomic<bool> going_away{false};
}

// Relaxed ordering is enough, since no other memory is published through the flag.
bool interpreter_going_away() noexcept { return going_away.load(std::memory_order_relaxed); }

void mark_interpreter_going_away() noexcept { going_away.store(true, std::memory_order_relaxed); }

}  // namespace tavrin_control
