/*
 * Turns a SnapshotError into text: a wrapped error supplies its own message, and the load's own
 * cases are worded here from the stored name or format numbers.
 */
#include "peer/snapshot_error.hpp"

#include "core/format.hpp"

namespace velsar::peer {

std::string SnapshotError::message() const {
  // The kind has to choose, not the payload: MalformedRoot and MissingMetadataRoot both hold a
  // string.
  switch (kind_) {
    case Kind::Store:
      return std::get<store::StoreError>(payload_).message();
    case Kind::Codec:
      return std::get<protocol::CodecError>(payload_).message();
    case Kind::Decode:
      return std::get<core::DecodeError>(payload_).message();
    case Kind::MalformedRoot:
      return "malformed published root for database " + core::quoted(std::get<std::string>(payload_));
    case Kind::FormatTooNew: {
      // Found 5 with supported 4 gives "storage format 5 is newer than supported format 4".
      const auto& f = std::get<Formats>(payload_);
      return "storage format " + std::to_string(f.found) + " is newer than supported format " +
             std::to_string(f.supported);
    }
    case Kind::MissingMetadataRoot:
      return "published snapshot for database " + core::quoted(std::get<std::string>(payload_)) +
             " has no metadata root";
  }
  return "malformed published root";  // unreachable: every case is handled above
}

}  // namespace velsar::peer
