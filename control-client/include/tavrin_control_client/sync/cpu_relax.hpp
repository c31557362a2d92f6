#pragma once
// One step of a wait loop that spins.

namespace tavrin_control_client {

// Tells the processor that this is a wait loop, so that it spends less on
// it and gives way to a sibling hardware thread.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace tavrin_control_client
