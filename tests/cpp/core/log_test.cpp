// The process-wide log sink: installed once, receives events whole, and never lets a failing
// sink fail the code that logs.
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace velsar::core {
namespace {

TEST(LogSink, InstalledOnceAndReceivesEvents) {
  // Nothing in this test program installs a sink before this test.
  ASSERT_FALSE(log_sink_installed());
  emit_log({"velsar_test", LogLevel::Warn, "dropped: no sink yet", {}});

  EXPECT_FALSE(set_log_sink(LogSink()));
  EXPECT_FALSE(log_sink_installed());

  static std::vector<LogEvent> received;
  ASSERT_TRUE(set_log_sink([](const LogEvent& e) {
    if (e.message == "throw") throw std::runtime_error("sink failed");
    received.push_back(e);
  }));
  EXPECT_TRUE(log_sink_installed());
  EXPECT_FALSE(set_log_sink([](const LogEvent&) { ADD_FAILURE() << "second sink used"; }));

  const LogEvent event{"velsar_store::segment_cache", LogLevel::Warn, "segment cache admission failed",
                       {{"error", "No space left on device"}, {"segment_id", std::string(64, 'a')}}};
  emit_log(event);
  emit_log({"velsar_test", LogLevel::Error, "throw", {}});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], event);
}

TEST(LogLevel, Names) {
  const std::pair<LogLevel, const char*> cases[] = {{LogLevel::Error, "ERROR"},
                                                    {LogLevel::Warn, "WARN"},
                                                    {LogLevel::Info, "INFO"},
                                                    {LogLevel::Debug, "DEBUG"},
                                                    {LogLevel::Trace, "TRACE"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(log_level_name(level), name);
}

}  // namespace
}  // namespace velsar::core
