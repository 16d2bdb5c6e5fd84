// Schema, naming and metadata payloads.
#include <algorithm>
#include <vector>

#include "core/edn.hpp"
#include "protocol/codec.hpp"
#include "protocol/reader.hpp"

namespace velsar::protocol {

namespace {

// An attribute takes its id varint and four bytes at least.
constexpr std::size_t kMinAttributeBytes = 5;

// Reads one EDN value that must be a keyword; `field` names the fault otherwise.
CodecResult<core::Keyword> keyword_item(Reader& r, std::string_view field) {
  auto v = r.edn();
  if (!v) return std::unexpected(v.error());
  // Any well-formed EDN value gets this far, so a string or a number in a keyword's place is
  // reported under the caller's field name, not as a wire error.
  if (!v->is_keyword()) return std::unexpected(CodecError::invalid_field(field));
  return std::move(v->as_keyword());
}

// The wire order is the id varint, then one byte each for value type, cardinality, uniqueness and
// flags. With a one-byte id that makes the five bytes of kMinAttributeBytes, so a change to this
// layout must be carried over to that constant.
CodecResult<core::Attribute> read_attribute(Reader& r) {
  core::Attribute a;
  auto id = r.varint();
  if (!id) return std::unexpected(id.error());
  a.id = *id;

  auto value_type = r.byte();
  if (!value_type) return std::unexpected(value_type.error());
  // The range is checked before the cast, so value_type never holds a number above Ref. An
  // enumerator placed after Ref would be refused until this bound is moved.
  if (*value_type > static_cast<std::uint8_t>(core::ValueType::Ref)) {
    return std::unexpected(CodecError::invalid_field(kFieldValueType));
  }
  a.value_type = static_cast<core::ValueType>(*value_type);

  auto cardinality = r.byte();
  if (!cardinality) return std::unexpected(cardinality.error());
  if (*cardinality > 1) return std::unexpected(CodecError::invalid_field(kFieldCardinality));
  a.cardinality = *cardinality == 0 ? core::Cardinality::One : core::Cardinality::Many;

  auto unique = r.byte();
  if (!unique) return std::unexpected(unique.error());
  if (*unique > 2) return std::unexpected(CodecError::invalid_field(kFieldUnique));
  // A byte of 0 matches neither line and leaves unique as a default-constructed Attribute has it.
  if (*unique == 1) a.unique = core::Unique::Identity;
  if (*unique == 2) a.unique = core::Unique::Value;

  auto flags = r.byte();
  if (!flags) return std::unexpected(flags.error());
  // A flags byte of 0x05 sets is_component and no_history but not indexed. The upper five bits are
  // ignored, not refused.
  a.is_component = (*flags & 0x01) != 0;
  a.indexed = (*flags & 0x02) != 0;
  a.no_history = (*flags & 0x04) != 0;
  return a;
}

// Inserts `attrs` into `schema` with the result of inserting them one by one in order (a later
// attribute replaces an earlier one with the same id), in ascending id order so that each insert
// appends: inserting an unsorted list directly costs quadratic time.
void insert_all(core::Schema& schema, std::vector<core::Attribute>& attrs) {
  // The sort must be stable, since the loop below takes the last of a run of equal ids as the
  // latest. Ids 7, 3, 7 become 3, 7, 7 with the two sevens in their arrival order, and the first
  // seven is skipped.
  std::stable_sort(attrs.begin(), attrs.end(),
                   [](const core::Attribute& a, const core::Attribute& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (i + 1 < attrs.size() && attrs[i + 1].id == attrs[i].id) continue;  // the later one wins
    schema.insert(attrs[i]);
  }
}

}  // namespace

CodecResult<core::KeywordInterner> decode_naming(std::string_view payload) {
  Reader r(payload);
  auto count = r.varint();
  if (!count) return std::unexpected(count.error());
  core::KeywordInterner interner;
  // Nothing is reserved from the count, so an inflated one fails when the input runs out instead
  // of claiming memory up front.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = keyword_item(r, kFieldInternerKeyword);
    if (!k) return std::unexpected(k.error());
    interner.intern(std::move(*k));
  }
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return interner;
}

CodecResult<DecodedSchema> decode_schema(std::string_view payload) {
  Reader r(payload);
  auto attr_count = r.varint();
  if (!attr_count) return std::unexpected(attr_count.error());
  std::vector<core::Attribute> attrs;
  // With 500 bytes left and a claimed million attributes, this reserves 500 / 5 = 100 slots. It is
  // just a starting size: the vector still grows if more than kMaxPresizedItems attributes arrive.
  attrs.reserve(r.presize(*attr_count, kMaxPresizedItems, kMinAttributeBytes));
  for (std::uint64_t i = 0; i < *attr_count; ++i) {
    auto a = read_attribute(r);
    if (!a) return std::unexpected(a.error());
    attrs.push_back(*a);
  }

  DecodedSchema out;
  auto ident_count = r.varint();
  if (!ident_count) return std::unexpected(ident_count.error());
  for (std::uint64_t i = 0; i < *ident_count; ++i) {
    auto k = keyword_item(r, kFieldIdentKeyword);
    if (!k) return std::unexpected(k.error());
    auto id = r.varint();
    if (!id) return std::unexpected(id.error());
    out.idents.insert(*k, *id);
  }
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  // The schema is filled after finish() succeeds, so a payload with a fault anywhere never reaches
  // the sorting and inserting.
  insert_all(out.schema, attrs);
  return out;
}

// The payload is two sections, schema then naming, each preceded by its length as four big-endian
// bytes. The framing is checked to the last byte before either section is decoded, so a bad length
// is reported ahead of a fault inside the schema.
CodecResult<DecodedMetadata> decode_metadata(std::string_view payload) {
  Reader r(payload);
  auto l1 = r.u32_be();
  if (!l1) return std::unexpected(l1.error());
  auto schema_bytes = r.take(*l1);
  if (!schema_bytes) return std::unexpected(schema_bytes.error());
  auto l2 = r.u32_be();
  if (!l2) return std::unexpected(l2.error());
  auto naming_bytes = r.take(*l2);
  if (!naming_bytes) return std::unexpected(naming_bytes.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());

  // Each section is decoded by a Reader of its own. Intern references in the naming section
  // therefore cannot reach texts of the schema section, and each section must fill its stated
  // length exactly.
  auto schema = decode_schema(*schema_bytes);
  if (!schema) return std::unexpected(schema.error());
  auto interner = decode_naming(*naming_bytes);
  if (!interner) return std::unexpected(interner.error());
  return DecodedMetadata{std::move(schema->schema), std::move(schema->idents),
                         std::move(*interner)};
}

}  // namespace velsar::protocol
