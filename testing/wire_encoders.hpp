// Encoders for the wire payloads the system only reads: datom values and datom lists, naming,
// schema and metadata payloads. Test stand-ins (transactor, peer server, snapshot writers) use
// them to produce what the system decodes.
//
// Plain functions without shared state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/datom.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "core/idents.hpp"
#include "protocol/codec_error.hpp"
#include "protocol/writer.hpp"

namespace velsar::standin {

// Appends one datom value: its tag and body. A Keyword value is written as the text of the
// keyword its id names in `interner`.
// Fails with KeywordNotInterned when the id names no keyword; `w` may then hold a partial value.
protocol::CodecResult<void> write_value(protocol::Writer& w, const core::Value& v,
                                        const core::KeywordInterner& interner);

// A datom list payload of `datoms` in order; keyword values are written as the texts their ids
// name in `interner`. Fails with KeywordNotInterned for an id the interner does not hold.
protocol::CodecResult<std::string> encode_datoms(std::span<const core::Datom> datoms,
                                                 const core::KeywordInterner& interner);

// Appends one schema attribute record: id, value type, cardinality, uniqueness, flags.
void write_attribute(protocol::Writer& w, const core::Attribute& a);

using IdentPair = std::pair<core::Keyword, core::EntityId>;

// A schema payload of `attrs` and `idents`, each in the order given (repeats allowed).
std::string encode_schema(std::span<const core::Attribute> attrs,
                          std::span<const IdentPair> idents);
// A schema payload of the schema's attributes in id order and the idents in keyword order.
std::string encode_schema(const core::Schema& schema, const core::Idents& idents);

// A naming payload listing `keywords` in order (repeats allowed).
std::string encode_naming(std::span<const core::Keyword> keywords);
// A naming payload listing the interner's keywords in id order, so that decoding it gives an
// interner with the same ids.
std::string encode_naming(const core::KeywordInterner& interner);

// The metadata payload: each part framed by its 32-bit big-endian length.
// REQUIRES: both payloads are shorter than 2^32 bytes.
std::string encode_metadata(std::string_view schema_payload, std::string_view naming_payload);

}  // namespace velsar::standin
