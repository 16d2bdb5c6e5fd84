// Datom values and datom lists.
#include <vector>

#include "core/value.hpp"
#include "protocol/codec.hpp"
#include "protocol/reader.hpp"
#include "protocol/writer.hpp"

namespace velsar::protocol {

namespace {

// e, a, tx and the added byte take one byte each at least, a value two (tag and body).
constexpr std::size_t kMinDatomBytes = 6;

}  // namespace

// Reads one tag byte, then the body that tag calls for. Nil, symbols, collections and tagged
// values, which edn() accepts, end in the default case here as unknown tags.
CodecResult<core::Value> Reader::value(core::KeywordInterner& interner) {
  auto t = byte();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case tag::kBool: {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      return core::Value::of_bool(*b != 0);
    }
    case tag::kLong: {
      auto n = signed_int();
      if (!n) return std::unexpected(n.error());
      return core::Value::of_long(*n);
    }
    case tag::kDouble: {
      auto d = f64();
      if (!d) return std::unexpected(d.error());
      return core::Value::of_double(*d);
    }
    case tag::kInstant: {
      auto n = signed_int();
      if (!n) return std::unexpected(n.error());
      return core::Value::of_instant(*n);
    }
    case tag::kUuid: {
      auto raw = take(16);
      if (!raw) return std::unexpected(raw.error());
      core::Uuid u = 0;
      // The first byte ends up most significant: after 0x01 and 0x02, u is 0x0102. The cast stops
      // a byte such as 0xff from sign-extending where char is signed, which would overwrite the
      // bits already gathered.
      for (char c : *raw) u = (u << 8) | static_cast<std::uint8_t>(c);
      return core::Value::of_uuid(u);
    }
    case tag::kKeyword: {
      auto k = keyword_text();
      if (!k) return std::unexpected(k.error());
      // The value carries what the interner returns, not the text, so it has meaning only together
      // with this interner.
      return core::Value::of_keyword(interner.intern(std::move(*k)));
    }
    case tag::kStr: {
      auto text = intern();
      if (!text) return std::unexpected(text.error());
      return core::Value::of_str(*text);
    }
    case tag::kBytes: {
      auto len = varint();
      if (!len) return std::unexpected(len.error());
      auto raw = take(*len);
      if (!raw) return std::unexpected(raw.error());
      return core::Value::of_bytes(*raw);
    }
    case tag::kRef: {
      auto e = varint();
      if (!e) return std::unexpected(e.error());
      return core::Value::of_ref(*e);
    }
    default:
      return std::unexpected(CodecError::unknown_tag(*t));
  }
}

CodecResult<std::vector<core::Datom>> decode_datoms(std::string_view payload,
                                                    core::KeywordInterner& interner) {
  // One reader serves the whole list, because a string in a later datom may refer to the intern
  // table built by earlier ones.
  Reader r(payload);
  auto count = r.varint();
  if (!count) return std::unexpected(count.error());
  std::vector<core::Datom> out;
  // The count comes from the wire and may be far too large, so the cap and the least datom size go
  // along with it: 60 bytes left can hold at most 10 datoms.
  out.reserve(r.presize(*count, kMaxPresizedDatoms, kMinDatomBytes));
  // An overstated count ends in an error once the bytes run out, since no datom is empty.
  for (std::uint64_t i = 0; i < *count; ++i) {
    core::Datom d;
    auto e = r.varint();
    if (!e) return std::unexpected(e.error());
    auto a = r.varint();
    if (!a) return std::unexpected(a.error());
    auto tx = r.varint();
    if (!tx) return std::unexpected(tx.error());
    auto added = r.byte();
    if (!added) return std::unexpected(added.error());
    auto v = r.value(interner);
    if (!v) return std::unexpected(v.error());
    d.e = *e;
    d.a = *a;
    d.tx = *tx;
    d.added = *added != 0;
    d.v = std::move(*v);
    out.push_back(std::move(d));
  }
  // A count of zero comes straight here, so such a payload must end right after its count.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace velsar::protocol
