// settle_edn: what one pass through the wire codec does to an EDN value, done in place.
//
// A value that leaves the system is as the codec would give it back. Values the codec decoded
// are so already; settle_edn brings any other value (a query or pull result made in process) to
// that form without writing and reading a payload. It lives beside the codec's reader, whose
// ordering and checks it shares, so the two cannot drift apart.
//
// A plain function without shared state; safe on distinct values from any thread.
#pragma once

#include "core/edn.hpp"
#include "protocol/codec_error.hpp"

namespace velsar::protocol {

// Makes `value`, in place, what decode_edn(encode_edn(value)) gives, without building the
// payload: maps and sets ordered as decode_edn orders them, keyword texts split again at their
// first inner slash. Fails, as decoding that payload would, with the first refusal in payload
// order (a text that is not valid UTF-8, nesting deeper than kMaxWireDepth); `value` is then
// partly reordered, and still gives the same refusal in a pass through the codec. Recurses at
// most kMaxWireDepth levels.
CodecResult<void> settle_edn(core::Edn& value);

}  // namespace velsar::protocol
