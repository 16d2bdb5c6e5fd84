/*
 * Builds wire payloads by appending to a protocol::Writer and taking its bytes at the end. Lists
 * are a varint count followed by the elements, so the count must match what is then written. Datom
 * lists go through write_value, the one step that can fail, and schemas through write_attribute;
 * both append to the caller's Writer. encode_metadata joins schema and naming payloads that are
 * already finished.
 */
#include "testing/wire_encoders.hpp"

#include <vector>

namespace velsar::standin {

using protocol::CodecError;
using protocol::CodecResult;
using protocol::Writer;
namespace tag = protocol::tag;

CodecResult<void> write_value(Writer& w, const core::Value& v,
                              const core::KeywordInterner& interner) {
  switch (v.type()) {
    case core::ValueType::Bool:
      w.byte(tag::kBool);
      w.byte(v.as_bool() ? 1 : 0);
      break;
    case core::ValueType::Long:
      w.byte(tag::kLong);
      w.signed_int(v.as_long());
      break;
    case core::ValueType::Double:
      w.byte(tag::kDouble);
      w.f64(v.as_double());
      break;
    case core::ValueType::Instant:
      w.byte(tag::kInstant);
      w.signed_int(v.as_instant());
      break;
    case core::ValueType::Uuid: {
      w.byte(tag::kUuid);
      core::Uuid u = v.as_uuid();
      // Sixteen bytes, most significant first: shift 120 yields the top byte, shift 0 the lowest.
      for (int shift = 120; shift >= 0; shift -= 8) w.byte(static_cast<std::uint8_t>(u >> shift));
      break;
    }
    case core::ValueType::Keyword: {
      const core::Keyword* k = interner.resolve(v.as_keyword());
      // Checked before anything of this value is written, though encode_datoms has by then written
      // the datom's other fields. This case adds no tag of its own; what w.keyword emits is the
      // whole value.
      if (!k) return std::unexpected(CodecError::keyword_not_interned(v.as_keyword()));
      w.keyword(*k);
      break;
    }
    case core::ValueType::Str:
      w.byte(tag::kStr);
      w.intern(v.as_str());
      break;
    case core::ValueType::Bytes:
      w.byte(tag::kBytes);
      // The byte count goes first, since raw bytes carry no end mark.
      w.varint(v.as_bytes().size());
      w.raw(v.as_bytes());
      break;
    case core::ValueType::Ref:
      w.byte(tag::kRef);
      w.varint(v.as_ref());
      break;
  }
  return {};
}

CodecResult<std::string> encode_datoms(std::span<const core::Datom> datoms,
                                       const core::KeywordInterner& interner) {
  Writer w;
  w.varint(datoms.size());
  for (const auto& d : datoms) {
    w.varint(d.e);
    w.varint(d.a);
    w.varint(d.tx);
    w.byte(d.added ? 1 : 0);
    // Returning here discards the local Writer, so a caller gets a whole list or an error, never
    // part of one.
    if (auto ok = write_value(w, d.v, interner); !ok) return std::unexpected(ok.error());
  }
  return std::move(w).take();
}

void write_attribute(Writer& w, const core::Attribute& a) {
  w.varint(a.id);
  // The enum's own number goes on the wire, here and for cardinality, so renumbering either enum
  // changes the format.
  w.byte(static_cast<std::uint8_t>(a.value_type));
  w.byte(static_cast<std::uint8_t>(a.cardinality));
  w.byte(!a.unique ? 0 : *a.unique == core::Unique::Identity ? 1 : 2);
  // The flags combine by OR: a component attribute without history, not indexed, gives 0x01 | 0x04
  // = 0x05.
  w.byte(static_cast<std::uint8_t>((a.is_component ? 0x01 : 0) | (a.indexed ? 0x02 : 0) |
                                   (a.no_history ? 0x04 : 0)));
}

std::string encode_schema(std::span<const core::Attribute> attrs,
                          std::span<const IdentPair> idents) {
  Writer w;
  w.varint(attrs.size());
  for (const auto& a : attrs) write_attribute(w, a);
  w.varint(idents.size());
  for (const auto& [k, id] : idents) {
    w.keyword(k);
    w.varint(id);
  }
  return std::move(w).take();
}

std::string encode_schema(const core::Schema& schema, const core::Idents& idents) {
  // The other overload takes spans, which need contiguous elements, so both collections are copied
  // into vectors that outlive the call.
  std::vector<core::Attribute> attrs(schema.begin(), schema.end());
  std::vector<IdentPair> pairs(idents.by_keyword().begin(), idents.by_keyword().end());
  return encode_schema(attrs, pairs);
}

std::string encode_naming(std::span<const core::Keyword> keywords) {
  Writer w;
  w.varint(keywords.size());
  for (const auto& k : keywords) w.keyword(k);
  return std::move(w).take();
}

std::string encode_naming(const core::KeywordInterner& interner) {
  Writer w;
  // next() serves as the count, which relies on ids running from 0 without gaps and on each one
  // resolving. With next() at 3, ids 0, 1 and 2 are written.
  w.varint(interner.next());
  for (std::uint64_t id = 0; id < interner.next(); ++id) w.keyword(*interner.resolve(id));
  return std::move(w).take();
}

std::string encode_metadata(std::string_view schema_payload, std::string_view naming_payload) {
  Writer w;
  // The lengths are fixed 32-bit numbers, unlike the varint counts used elsewhere in these
  // payloads.
  w.u32_be(static_cast<std::uint32_t>(schema_payload.size()));
  w.raw(schema_payload);
  w.u32_be(static_cast<std::uint32_t>(naming_payload.size()));
  w.raw(naming_payload);
  return std::move(w).take();
}

}  // namespace velsar::standin
