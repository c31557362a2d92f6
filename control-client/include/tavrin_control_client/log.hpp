#pragma once
// Structured logging facade: events with a level, a target naming the part
// of the library that emits them, a fixed message and named text fields.
// No sink is installed by default, and then logging costs one atomic load.
//
// Field values are plain text. Nothing in this library logs a bearer token
// or any other credential: callers pass only ids, event names, addresses and
// error texts.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_control_client {

enum class Level { Trace, Debug, Info, Warn };

// "TRACE", "DEBUG", "INFO", "WARN".
std::string_view level_name(Level level);

namespace targets {
inline constexpr std::string_view session = "tavrin_control_client::session";
inline constexpr std::string_view client = "tavrin_control_client::client";
inline constexpr std::string_view server = "tavrin_control_client::server";
inline constexpr std::string_view sip = "tavrin_control_client::sip";
inline constexpr std::string_view sip_app_event = "tavrin_control_client::sip::app_event";
}  // namespace targets

// One named field; an empty value is shown as absent.
struct LogField {
  std::string_view name;
  std::optional<std::string> value;
};

// What a sink receives. The views are valid only during LogSink::log.
struct LogEvent {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called on whichever thread logs, possibly on several at once.
  virtual void log(const LogEvent& event) = 0;
};

// Installs the process-wide sink; nullptr removes it.
void set_log_sink(std::shared_ptr<LogSink> sink);

// False while no sink is installed: callers may skip building fields.
bool log_enabled();

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

}  // namespace tavrin_control_client
