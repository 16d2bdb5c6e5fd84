// IndexSegments: the keys of one index of a published snapshot, cut into segments so that a
// later publication rewrites only the segments whose keys changed.
//
// Where a segment ends depends on the keys themselves, not on their positions: a segment ends
// after a key whose hash meets a condition (about one key in kBoundaryEvery), once it holds at
// least kMinKeys keys, and at kMaxKeys keys in any case. Inserting a key changes the segment it
// falls into; when that segment is cut again, its neighbours keep their bytes (and so their
// blob ids), except where a too-short remainder is merged with the next one.
//
// Keys only ever arrive (a snapshot holds the whole history); they are kept in the bytewise
// order of db::KeyLess and must be distinct. A plain object for one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/blob_id.hpp"

namespace velsar::standin {

class IndexSegments {
 public:
  static constexpr std::size_t kMinKeys = 32;
  static constexpr std::size_t kMaxKeys = 512;
  static constexpr std::size_t kBoundaryEvery = 128;

  struct Segment {
    std::vector<std::string> keys;   // in order
    std::optional<store::BlobId> id;  // the blob of these keys; none while they changed since
  };

  IndexSegments() = default;
  // Starts from the segments of a published index, in order, their ids known.
  explicit IndexSegments(std::vector<Segment> segments) : segments_(std::move(segments)) {}

  // Adds `key` to the segment it falls into, which loses its id.
  // REQUIRES: `key` is not held yet.
  void insert(std::string key);

  // Cuts every segment without an id again (merging a short remainder with the segment after
  // it, which then loses its id too). Afterwards every segment without an id is new.
  void recut();

  const std::vector<Segment>& segments() const { return segments_; }
  std::vector<Segment>& segments() { return segments_; }
  std::size_t key_count() const;

  // True when a segment may end after `key`: the condition on its hash.
  static bool is_boundary(const std::string& key);

 private:
  std::vector<Segment> segments_;
};

}  // namespace velsar::standin
