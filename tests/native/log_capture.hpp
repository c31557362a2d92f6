#pragma once
// A log sink for tests: records every event (with owned copies of its texts)
// and lets a test wait, bounded, for an event to appear. Install it with
// ScopedLogCapture, which removes it again at the end of the scope.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin_control_client/log.hpp>

namespace tavrin_test {

struct CapturedEvent {
  tavrin_control_client::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;

  bool has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  }
  // The field's value; nullopt both when absent-valued and when missing
  // (use has_field to tell them apart).
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& f : fields)
      if (f.first == name) return f.second;
    return std::nullopt;
  }
};

class LogCapture : public tavrin_control_client::LogSink {
 public:
  void log(const tavrin_control_client::LogEvent& event) override {
    CapturedEvent e{event.level, std::string(event.target), std::string(event.message), event.fields};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& e : events_)
      if (e.message == message) out.push_back(e);
    return out;
  }

  std::size_t count(std::string_view message) const { return with_message(message).size(); }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // The first recorded event that matches, waiting up to `timeout` for it.
  std::optional<CapturedEvent> wait_for(std::function<bool(const CapturedEvent&)> match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    std::optional<CapturedEvent> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<CapturedEvent> wait_for_message(std::string_view message,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::string m(message);
    return wait_for([m](const CapturedEvent& e) { return e.message == m; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedEvent> events_;
};

// Installs a fresh LogCapture as the process-wide sink for its scope.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { tavrin_control_client::set_log_sink(capture_); }
  ~ScopedLogCapture() { tavrin_control_client::set_log_sink(nullptr); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }
  const std::shared_ptr<LogCapture>& get() const { return capture_; }

 private:
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace tavrin_test
