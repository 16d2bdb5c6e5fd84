#include "store/discovery.hpp"

#include <system_error>

#include "velsar/v1/velsar.pb.h"

namespace velsar::store {

namespace fs = std::filesystem;

DiscoveredStoreSpec DiscoveredStoreSpec::from_connection(const v1::StorageConnection& connection) {
  using Case = v1::StorageConnection::BackendCase;
  switch (connection.backend_case()) {
    case Case::kMemory:
      return {Unsupported{std::string(kMemoryRefusal)}};
    case Case::kFilesystem:
      return {Filesystem{fs::path(connection.filesystem().data_dir()) / "store"}};
    case Case::kPostgres:
      return {Postgres{connection.postgres().connection_string()}};
    case Case::kTurso:
      return {Unsupported{std::string(kTursoRefusal)}};
    case Case::kS3:
      return {Unsupported{std::string(kS3Refusal)}};
    case Case::BACKEND_NOT_SET:
      break;
  }
  return {Unsupported{std::nullopt}};
}

std::expected<DiscoveredStore, StoreError> DiscoveredStoreSpec::open_existing_filesystem(
    const fs::path& root) {
  for (const char* dir : {"blobs", "roots"}) {
    std::error_code ec;
    if (!fs::is_directory(root / dir, ec)) {
      return std::unexpected(StoreError::local_storage_unreachable(root));
    }
  }
  return DiscoveredStore(DiscoveredStore::Filesystem{FsStore::attach(root)});
}

}  // namespace velsar::store
