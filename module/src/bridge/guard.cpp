#include "bridge/guard.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin_control {

namespace {

std::atomic<bool> going_away{false};

// Counts the threads that passed the gate and have not left it yet.
class Gate {
 public:
  bool enter(detail::EntryKind kind) {
    const bool guarded = kind == detail::EntryKind::guarded;
    std::lock_guard lock(mutex_);
    // The flags are read under the lock, so the exit hook's wait sees every
    // entry that passed them.
    if (guarded && interpreter_going_away()) return false;
    if (!guarded && deliveries_closed_) return false;
    if (Py_IsInitialized() == 0 || Py_IsFinalizing() != 0) return false;
    ++in_flight_;
    ++held_here_;
    return true;
  }
  void leave() {
    --held_here_;
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  }
  // The exit hook: guarded entries and the delivery queue's entries decline
  // from now on. A delivery thread attached while the interpreter finalises
  // would race the finalising thread (which deletes every thread state), so
  // the last entries are waited for here, the last point before that.
  void close() {
    std::lock_guard lock(mutex_);
    mark_interpreter_going_away();
    deliveries_closed_ = true;
  }
  // Attached; detaches while it waits for the entries in flight (the ones
  // this thread holds itself, a hook called from a handler, excepted).
  void wait_for_entries() {
    const int own = held_here_;
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ <= own) return;
    }
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock lock(mutex_);
      // Bounded: an entry only converts, calls a handler, delivers or
      // schedules, so this is short; exit never hangs on a stuck one.
      idle_.wait_for(lock, std::chrono::seconds(5), [this, own] { return in_flight_ <= own; });
    }
    Py_END_ALLOW_THREADS;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;
  bool deliveries_closed_ = false;
  static thread_local int held_here_;
};

thread_local int Gate::held_here_ = 0;

Gate& gate() {
  static auto* g = new Gate;  // never destroyed: native threads use it up to the end
  return *g;
}

// The thread state a native thread keeps between attaches: making and
// deleting one per attach costs more than most entries themselves. Deleted
// when the thread ends, unless the gate is closed by then (it then belongs
// to the interpreter).
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    if (tstate_ == nullptr) return;
    detail::GateEntry entry(detail::EntryKind::delivery);
    if (!entry) return;
    PyEval_RestoreThread(tstate_);
    PyThreadState_Clear(tstate_);
    PyThreadState_DeleteCurrent();
  }
  PyThreadState* get() {
    if (tstate_ == nullptr) tstate_ = PyThreadState_New(PyInterpreterState_Main());
    return tstate_;
  }

 private:
  PyThreadState* tstate_ = nullptr;
};

thread_local KeptThreadState kept_thread_state;

}  // namespace

bool interpreter_going_away() noexcept { return going_away.load(std::memory_order_relaxed); }

void mark_interpreter_going_away() noexcept { going_away.store(true, std::memory_order_relaxed); }

void interpreter_going_away_hook() noexcept {
  gate().close();
  gate().wait_for_entries();
}

namespace detail {

GateEntry::GateEntry(EntryKind kind) noexcept : entered_(gate().enter(kind)) {}

GateEntry::~GateEntry() {
  if (entered_) gate().leave();
}

ThreadAttachment::ThreadAttachment() noexcept {
  if (PyThreadState_GetUnchecked() != nullptr) {
    attached_ = true;  // attached already: nested entry
    return;
  }
  // A thread that has a thread state of its own (a Python thread that
  // detached) uses it; a native thread uses the one it keeps.
  PyThreadState* tstate = PyGILState_GetThisThreadState();
  if (tstate == nullptr) tstate = kept_thread_state.get();
  if (tstate == nullptr) return;
  PyEval_RestoreThread(tstate);
  attached_ = true;
  owns_ = true;
}

ThreadAttachment::~ThreadAttachment() {
  if (owns_) PyEval_SaveThread();
}

}  // namespace detail

}  // namespace tavrin_control
