#include "core/log.hpp"

#include <atomic>
#include <mutex>

namespace velsar::core {

namespace {

// Set once and never freed: emitters on other threads may hold a pointer to it at any moment,
// including during process exit.
std::atomic<const LogSink*> g_sink{nullptr};
std::mutex g_install_mu;

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

bool set_log_sink(LogSink sink) {
  if (!sink) return false;
  std::lock_guard lock(g_install_mu);
  if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
  g_sink.store(new LogSink(std::move(sink)), std::memory_order_release);
  return true;
}

void emit_log(const LogEvent& event) {
  const LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  try {
    (*sink)(event);
  } catch (...) {
  }
}

bool log_sink_installed() { return g_sink.load(std::memory_order_acquire) != nullptr; }

}  // namespace velsar::core
