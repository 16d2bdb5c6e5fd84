// SnapshotError: the error of loading a published snapshot from shared storage.
//
// A plain value that owns its payload (a storage error, a wire-codec error, a datom-key error, or
// the database name and format numbers of the load's own cases); copyable, movable between
// threads. Its text lives in message(); wrapped errors print their own text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/decode_error.hpp"
#include "protocol/codec_error.hpp"
#include "store/store_error.hpp"

namespace velsar::peer {

// The newest root record format the snapshot load reads.
inline constexpr std::uint32_t kSupportedStorageFormat = 4;

class SnapshotError {
 public:
  enum class Kind : std::uint8_t {
    Store = 0,
    Codec = 1,
    Decode = 2,
    MalformedRoot = 3,
    FormatTooNew = 4,
    MissingMetadataRoot = 5,
  };

  static SnapshotError store(store::StoreError e) { return SnapshotError(Kind::Store, std::move(e)); }
  static SnapshotError codec(protocol::CodecError e) { return SnapshotError(Kind::Codec, e); }
  static SnapshotError decode(core::DecodeError e) { return SnapshotError(Kind::Decode, e); }
  static SnapshotError malformed_root(std::string database) {
    return SnapshotError(Kind::MalformedRoot, std::move(database));
  }
  static SnapshotError format_too_new(std::uint32_t found,
                                      std::uint32_t supported = kSupportedStorageFormat) {
    return SnapshotError(Kind::FormatTooNew, Formats{found, supported});
  }
  static SnapshotError missing_metadata_root(std::string database) {
    return SnapshotError(Kind::MissingMetadataRoot, std::move(database));
  }

  Kind kind() const { return kind_; }
  // The wrapped storage error of Store; null for the other cases.
  const store::StoreError* store_error() const {
    return std::get_if<store::StoreError>(&payload_);
  }
  const protocol::CodecError* codec_error() const {
    return std::get_if<protocol::CodecError>(&payload_);
  }
  const core::DecodeError* decode_error() const {
    return std::get_if<core::DecodeError>(&payload_);
  }

  // The case's text, e.g. "malformed published root for database \"shop\"". Never fails.
  std::string message() const;

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;

 private:
  struct Formats {
    std::uint32_t found, supported;
    friend bool operator==(const Formats&, const Formats&) = default;
  };
  using Payload = std::variant<store::StoreError, protocol::CodecError, core::DecodeError,
                               std::string, Formats>;

  SnapshotError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

inline std::string to_string(const SnapshotError& e) { return e.message(); }

}  // namespace velsar::peer
