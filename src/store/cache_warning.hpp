// The segment cache's warnings: log events at level WARN with the target
// "velsar_store::segment_cache", the field error holding the I/O error's text and, when a blob
// is concerned, the field segment_id holding its id.
#pragma once

#include <string>

#include "core/log.hpp"
#include "store/blob_id.hpp"
#include "store/cache_io_error.hpp"

namespace velsar::store {

inline constexpr const char* kSegmentCacheLogTarget = "velsar_store::segment_cache";

inline void warn_segment_cache(const char* message, const CacheIoError& error,
                               const BlobId* id = nullptr) {
  if (!core::log_sink_installed()) return;
  core::LogEvent event{kSegmentCacheLogTarget, core::LogLevel::Warn, message,
                       {{"error", error.message()}}};
  if (id != nullptr) event.fields.push_back({"segment_id", std::string(id->text())});
  core::emit_log(event);
}

}  // namespace velsar::store
