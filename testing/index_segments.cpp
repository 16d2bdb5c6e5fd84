#include "testing/index_segments.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>

#include "db/index_key.hpp"

namespace velsar::standin {
namespace {

bool key_less(const std::string& a, const std::string& b) { return db::KeyLess::less(a, b); }

// Cuts `keys` into pieces by the boundary rule; the last piece ends with the keys, wherever.
std::vector<std::vector<std::string>> cut(std::vector<std::string> keys) {
  std::vector<std::vector<std::string>> pieces;
  std::vector<std::string> piece;
  for (std::string& key : keys) {
    const bool boundary = IndexSegments::is_boundary(key);
    piece.push_back(std::move(key));
    if ((piece.size() >= IndexSegments::kMinKeys && boundary) ||
        piece.size() >= IndexSegments::kMaxKeys) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace

bool IndexSegments::is_boundary(const std::string& key) {
  // FNV-1a: the same on every platform and run, so that a restarted server cuts as before.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  return (h >> 32) % kBoundaryEvery == 0;
}

void IndexSegments::insert(std::string key) {
  if (segments_.empty()) {
    segments_.push_back(Segment{{std::move(key)}, std::nullopt});
    return;
  }
  // The last segment whose first key is not after `key`, or the first segment.
  auto after = std::upper_bound(segments_.begin(), segments_.end(), key,
                                [](const std::string& k, const Segment& s) {
                                  return key_less(k, s.keys.front());
                                });
  Segment& s = after == segments_.begin() ? segments_.front() : *std::prev(after);
  s.keys.insert(std::upper_bound(s.keys.begin(), s.keys.end(), key, key_less), std::move(key));
  s.id.reset();
}

void IndexSegments::recut() {
  std::vector<Segment> out;
  out.reserve(segments_.size());
  for (std::size_t i = 0; i < segments_.size();) {
    if (segments_[i].id) {
      out.push_back(std::move(segments_[i++]));
      continue;
    }
    std::vector<std::string> keys = std::move(segments_[i++].keys);
    auto pieces = cut(std::move(keys));
    // A remainder too short to be a segment of its own (and not ended by the rule) takes in
    // the segment after it.
    while (i < segments_.size() && pieces.back().size() < kMinKeys) {
      std::vector<std::string> merged = std::move(pieces.back());
      pieces.pop_back();
      std::move(segments_[i].keys.begin(), segments_[i].keys.end(), std::back_inserter(merged));
      ++i;
      auto more = cut(std::move(merged));
      std::move(more.begin(), more.end(), std::back_inserter(pieces));
    }
    for (auto& piece : pieces) out.push_back(Segment{std::move(piece), std::nullopt});
  }
  segments_ = std::move(out);
}

std::size_t IndexSegments::key_count() const {
  std::size_t n = 0;
  for (const Segment& s : segments_) n += s.keys.size();
  return n;
}

}  // namespace velsar::standin
