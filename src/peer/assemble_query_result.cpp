/*
 * Joins streamed chunks by the shape of the first one alone; the shapes of later chunks are not
 * looked at. Decoding stops at the first error, and rows gathered so far are dropped.
 */
#include "peer/assemble_query_result.hpp"

#include <utility>

#include "protocol/codec.hpp"

namespace velsar::peer::server {

std::expected<core::Edn, std::string> assemble_query_result(
    const std::vector<v1::QueryResultChunk>& chunks) {
  if (chunks.empty()) return core::Edn::vector({});
  const int first_shape = chunks.front().shape();
  if (first_shape == kTupleWireShape || first_shape == kScalarWireShape) {
    auto value = protocol::decode_edn(chunks.front().rows());
    if (!value) return std::unexpected(value.error().message());
    return std::move(*value);
  }
  core::Edn::Items rows;
  for (const v1::QueryResultChunk& chunk : chunks) {
    auto value = protocol::decode_edn(chunk.rows());
    if (!value) return std::unexpected(value.error().message());
    // This check must come before as_vector below. Chunks holding [1 2], [] and [3] give [1 2 3]:
    // elements are joined, not nested.
    if (!value->is_vector()) return std::unexpected("bad result chunk " + core::to_string(*value));
    for (core::Edn& element : value->as_vector()) rows.push_back(std::move(element));
  }
  return core::Edn::vector(std::move(rows));
}

}  // namespace velsar::peer::server
