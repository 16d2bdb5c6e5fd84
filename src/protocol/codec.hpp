// The wire-payload codec: the compact binary form of EDN values, datom lists, schemas, keyword
// naming lists and snapshot metadata carried in the bytes fields of the velsar.v1 messages and
// in the metadata root of a published snapshot.
//
// Every payload holds exactly one item and nothing after it, and has its own intern table. The
// system writes only EDN payloads; it reads all five formats. Decoders treat their input as
// untrusted: they stop at the first fault with a CodecError and return no partial result, never
// read past the input, reserve memory only in proportion to the bytes present, and refuse
// nesting deeper than kMaxWireDepth (see reader.hpp).
//
// Plain functions without shared state; safe to call from any thread on distinct arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/idents.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "protocol/codec_error.hpp"
#include "protocol/reader.hpp"
#include "protocol/writer.hpp"

namespace velsar::protocol {

// The EDN payload of `value`, collections in their stored order. Never fails, at any depth.
std::string encode_edn(const core::Edn& value);

// One EDN value: maps sorted by key (stable; pairs with equal keys all kept), sets sorted and
// with adjacent equal items dropped, keyword texts split at their first inner slash.
CodecResult<core::Edn> decode_edn(std::string_view payload);

// The datoms of a datom list in payload order. Keyword values are interned into `interner`,
// which keeps the keywords of the datoms read before a failure.
CodecResult<std::vector<core::Datom>> decode_datoms(std::string_view payload,
                                                    core::KeywordInterner& interner);

// A schema payload: the attributes and the idents.
struct DecodedSchema {
  core::Schema schema;
  core::Idents idents;
};

// A metadata payload: a schema payload and a naming payload.
struct DecodedMetadata {
  core::Schema schema;
  core::Idents idents;
  core::KeywordInterner interner;
};

// A naming payload read into a new interner: the n-th distinct keyword of the list gets id n.
// An item that is not a Keyword fails with InvalidField "interner keyword".
CodecResult<core::KeywordInterner> decode_naming(std::string_view payload);

// A schema payload. Attribute bytes are checked as soon as they are read (value type above 8,
// cardinality above 1, uniqueness above 2 fail with InvalidField); a later attribute with the
// same id replaces an earlier one. An ident that is not a Keyword fails with InvalidField
// "ident keyword".
CodecResult<DecodedSchema> decode_schema(std::string_view payload);

// A metadata payload: a 32-bit big-endian length and the schema payload, then a 32-bit
// big-endian length and the naming payload, and nothing after. The framing is checked before
// either part is decoded; each part is a payload of its own.
CodecResult<DecodedMetadata> decode_metadata(std::string_view payload);

}  // namespace velsar::protocol
