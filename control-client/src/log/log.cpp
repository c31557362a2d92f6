#include <tavrin_control_client/log.hpp>

#include <atomic>
#include <mutex>

namespace tavrin_control_client {
namespace {

// Leaked on purpose: threads that are still running at exit may log.
struct SinkSlot {
  std::mutex setting;  // keeps `enabled` in step with `sink` across concurrent installs
  std::atomic<bool> enabled{false};
  std::atomic<std::shared_ptr<LogSink>> sink;
};

SinkSlot& slot() {
  static SinkSlot* s = new SinkSlot();
  return *s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
  }
  return "WARN";
}

void set_log_sink(std::shared_ptr<LogSink> sink) {
  auto& s = slot();
  bool on = sink != nullptr;
  std::shared_ptr<LogSink> previous;
  {
    std::lock_guard lock(s.setting);
    previous = s.sink.exchange(std::move(sink), std::memory_order_acq_rel);
    s.enabled.store(on, std::memory_order_release);
  }
  previous.reset();  // outside the lock: a sink's destructor may do anything
}

bool log_enabled() { return slot().enabled.load(std::memory_order_relaxed); }

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields) {
  auto& s = slot();
  if (!s.enabled.load(std::memory_order_relaxed)) return;
  auto sink = s.sink.load(std::memory_order_acquire);
  if (!sink) return;
  LogEvent event{level, target, message, {}};
  event.fields.reserve(fields.size());
  for (const auto& f : fields) event.fields.emplace_back(std::string(f.name), f.value);
  sink->log(event);
}

}  // namespace tavrin_control_client
