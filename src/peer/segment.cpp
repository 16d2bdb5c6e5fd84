#include "peer/segment.hpp"

#include "core/index.hpp"

namespace velsar::peer {

std::expected<std::vector<core::Datom>, core::DecodeError> datoms_from_eavt_keys(
    std::span<const std::string> keys) {
  std::vector<core::Datom> datoms;
  datoms.reserve(keys.size());  // one datom per key the caller already holds
  for (const auto& key : keys) {
    auto datom = core::Datom::from_key(core::Index::Eavt, key);
    if (!datom) return std::unexpected(datom.error());
    datoms.push_back(std::move(*datom));
  }
  return datoms;
}

}  // namespace velsar::peer
