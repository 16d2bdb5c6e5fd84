// Log events: what the lower layers report for an operator to read, handed to whichever binding
// installed a sink (the Python binding forwards them to Python's logging).
//
// An event names its target (a dotted name such as "velsar.peer"), a level, a message and fields
// (name/text pairs). Events never carry secrets: tokens, passwords, connection strings and key
// material stay out of messages and fields. Without a sink, events are dropped.
// Thread safety: log_event and set_log_sink may be called from any thread; a sink must be
// callable from any thread and must not block for long.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velsar::ffi {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct LogEvent {
  std::string target;
  LogLevel level = LogLevel::Info;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = void (*)(LogEvent event);

// Installs `sink` (nullptr: none) for every later event.
void set_log_sink(LogSink sink);

// Hands `event` to the installed sink, if any.
void log_event(LogEvent event);

}  // namespace velsar::ffi
