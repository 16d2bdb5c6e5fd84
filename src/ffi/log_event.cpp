/*
 * Passes events to one process-wide sink, loaded once per event so the null test and the call
 * agree.
 */
#include "ffi/log_event.hpp"

#include <atomic>

namespace velsar::ffi {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log_event(LogEvent event) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(std::move(event));
}

}  // namespace velsar::ffi
