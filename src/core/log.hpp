// Structured log events and the one process-wide sink they go to.
//
// A component reports something worth a log line (a warning it cannot return to any caller) as a
// LogEvent: a target naming where it comes from ("velsar_store::segment_cache"), a level, a
// message and named text fields. The embedding program decides where events go by installing a
// sink once (the Python binding routes them to `logging`, with the target as the logger name and
// the fields as `extra`). Until a sink is installed, events are dropped.
//
// Thread safety: every function may be called from any thread at once. The sink is called on the
// thread that emits the event, possibly from several threads at once, and must not emit events
// itself. Fields never carry secrets (tokens, passwords, key material): callers put only texts
// that may be shown.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velsar::core {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view log_level_name(LogLevel level);

struct LogField {
  std::string name;
  std::string value;
  friend bool operator==(const LogField&, const LogField&) = default;
};

struct LogEvent {
  std::string target;
  LogLevel level = LogLevel::Info;
  std::string message;
  std::vector<LogField> fields;
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs `sink` as the process-wide sink. Only the first call takes effect: it returns true;
// every later call (and a call with an empty sink) returns false and changes nothing. The sink
// lives until the process ends.
bool set_log_sink(LogSink sink);

// Hands `event` to the sink, or drops it when none is installed. Never throws: an exception from
// the sink is swallowed, so logging never fails the operation that logs.
void emit_log(const LogEvent& event);

// Whether a sink is installed (lets a caller skip building an event nobody receives).
bool log_sink_installed();

}  // namespace velsar::core
