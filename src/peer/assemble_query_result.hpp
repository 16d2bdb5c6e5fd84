// assemble_query_result: joins the chunks of a peer server's Query stream into one EDN value.
//
// A single-value result (first chunk of wire shape 3, tuple, or 4, scalar) is that chunk's value
// alone, of whatever kind, the other chunks ignored. Any other result is one Vector holding the
// elements of every chunk's Vector in chunk order; no chunk at all gives an empty Vector.
//
// Pure function; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/edn.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::peer::server {

// The wire shapes (QueryResultChunk.shape) of the two single-value results.
inline constexpr int kTupleWireShape = 3;
inline constexpr int kScalarWireShape = 4;

// Errors, the first ending the assembly: a chunk whose rows do not decode gives the CodecError's
// text; a chunk of a collection result that is not a Vector gives "bad result chunk {}" with the
// printed form of what it holds. Nothing partial is returned.
std::expected<core::Edn, std::string> assemble_query_result(
    const std::vector<v1::QueryResultChunk>& chunks);

}  // namespace velsar::peer::server
