// Pattern key tests: what a scan checks on each index key it visits (its prefix, the bound
// entity, attribute and value encodings) and on the datom behind a key that passes (Tx, Added,
// repeated variables), and the values a key holds itself.
//
// Internal to the pattern evaluator; everything runs per visited key, so it is all in line.
// Plain values, each used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/datom.hpp"
#include "core/datom_key.hpp"
#include "core/sortable.hpp"
#include "core/value.hpp"
#include "db/index_key.hpp"
#include "query/eval/var_table.hpp"
#include "query/pattern/pattern.hpp"
#include "query/values/compare.hpp"

namespace velsar::query::patterns {

using core::EntityId;
using core::Value;
using core::ValueType;
using core::same_bytes;

// Whether a key starts with one scan's prefix; prefixes of one or two ids (the common ones) are
// compared as words.
class PrefixTest {
  static constexpr std::size_t kId = core::kKeyIdBytes;

 public:
  explicit PrefixTest(std::string_view prefix) : prefix_(prefix) {
    if (prefix.size() >= kId) w0_ = core::load_word(prefix.data());
    if (prefix.size() >= 2 * kId) w1_ = core::load_word(prefix.data() + kId);
  }
  // For a long key, from the bytes it holds in line when the prefix is no longer than those.
  bool operator()(const db::IndexKey& key) const {
    const std::string_view head = key.head();
    return (*this)(key.whole_in_line() || prefix_.size() <= head.size() ? head : key.view());
  }
  bool operator()(std::string_view key) const {
    if (key.size() < prefix_.size()) return false;
    switch (prefix_.size()) {
      case kId:
        return word(key, 0) == w0_;
      case 2 * kId:
        return word(key, 0) == w0_ && word(key, kId) == w1_;
      default:
        return same_bytes(key.data(), prefix_.data(), prefix_.size());
    }
  }

 private:
  static std::uint64_t word(std::string_view key, std::size_t at) {
    return core::load_word(key.data() + at);
  }
  std::string_view prefix_;
  std::uint64_t w0_ = 0, w1_ = 0;
};

// A free named position of one row: the position, its variable, and the earlier position that
// binds the same variable (-1 when none).
struct FreeVar {
  std::size_t pos;
  VarId var;
  int first;
};

// The constraints of one scan on E, A and V, tested on key bytes so that a datom is read only
// for a key that passes. A bound E or A matches exactly the datoms whose id it names (a Ref or a
// Long >= 0, as value_match has it); anything else bound there matches none. A bound V matches a
// datom value exactly when the value's encoding is one of `venc`: the encoding of the bound value
// and of every value that value_match pairs with it (Long n with Instant n and, for n >= 0, Ref
// n; Instant n with Long n; Ref n below 2^63 with Long n). Encodings are self-delimiting, so
// equal bytes at the value's offset mean an equal value. Components fixed by the scan prefix are
// not tested again. Tx, Added and repeated variables are tested on the datom (check_datom).
struct KeyTest {
  core::KeyLayout shape;
  bool never = false;        // no datom can match: count the visits only
  bool reads_datom = false;  // a match needs the datom (a check, a Tx or Added binding)
  bool binds_value = false;  // V is bound from the key, or from the datom (see value_in_key)
  bool prefetch = false;     // the datoms or their texts are read: worth asking for ahead
  bool check_datom = false;  // datom_matches must run
  std::optional<EntityId> entity, attribute;
  std::array<std::string, 3> venc;
  std::size_t n_venc = 0;

  // `value_may_be_shared`: the scan may meet Str or Bytes values, of which the long ones are
  // taken from the datom.
  bool prepare(const ScanChoice& choice, const std::array<Spec, 5>& specs, bool full_keys,
               std::optional<EntityId> e, std::optional<EntityId> a, std::size_t n_free,
               std::span<const FreeVar> frees, bool value_may_be_shared) {
    shape = core::KeyLayout::of(choice.index, full_keys);
    entity.reset();
    attribute.reset();
    n_venc = 0;
    if (specs[0].kind == Spec::Kind::Bound) {
      if (!e) return false;
      if (!choice.use_entity) entity = e;
    }
    if (specs[1].kind == Spec::Kind::Bound) {
      if (!a) return false;
      if (!choice.use_attribute) attribute = a;
    }
    if (specs[2].kind == Spec::Kind::Bound && !choice.use_value) add_value_encodings(specs[2].value);
    check_datom = specs[3].kind == Spec::Kind::Bound || specs[4].kind == Spec::Kind::Bound;
    reads_datom = check_datom;
    binds_value = false;
    for (std::size_t j = 0; j < n_free; ++j) {
      if (frees[j].first >= 0) check_datom = reads_datom = true;
      if (frees[j].pos > 2) reads_datom = true;
      if (frees[j].pos == 2 && frees[j].first < 0) binds_value = true;
    }
    prefetch = reads_datom || (binds_value && value_may_be_shared);
    return true;
  }

  // Whether key_matches tests anything.
  bool tests_key() const { return entity || attribute || n_venc > 0; }

  bool key_matches(std::string_view key) const {
    if (entity && shape.entity(key) != *entity) return false;
    if (attribute && shape.attribute(key) != *attribute) return false;
    if (n_venc == 0) return true;
    const std::size_t at = shape.value_at();
    for (std::size_t i = 0; i < n_venc; ++i) {
      const std::string& enc = venc[i];
      if (key.size() >= at + enc.size() && same_bytes(key.data() + at, enc.data(), enc.size())) {
        return true;
      }
    }
    return false;
  }

 private:
  void add(const Value& v) {
    venc[n_venc].clear();
    core::encode_into(v, venc[n_venc]);
    ++n_venc;
  }
  void add_value_encodings(const Value& v) {
    add(v);
    switch (v.type()) {
      case ValueType::Long:
        add(Value::of_instant(v.as_long()));
        if (v.as_long() >= 0) add(Value::of_ref(static_cast<EntityId>(v.as_long())));
        break;
      case ValueType::Instant:
        add(Value::of_long(v.as_instant()));
        break;
      case ValueType::Ref:
        if (v.as_ref() < (std::uint64_t{1} << 63)) {
          add(Value::of_long(static_cast<std::int64_t>(v.as_ref())));
        }
        break;
      default:
        break;
    }
  }
};

// Bound positions and repeated variables checked against the datom itself, by value_match.
inline bool datom_matches(const core::Datom& d, const std::array<Spec, 5>& specs,
                   const std::array<FreeVar, 5>& frees, std::size_t n_free) {
  const Value e = Value::of_ref(d.e);
  const Value a = Value::of_ref(d.a);
  const Value tx = Value::of_ref(d.tx);
  const Value added = Value::of_bool(d.added);
  const std::array<const Value*, 5> comp = {&e, &a, &d.v, &tx, &added};
  for (std::size_t i = 0; i < 5; ++i) {
    if (specs[i].kind == Spec::Kind::Bound && !value_match(*comp[i], specs[i].value)) return false;
  }
  for (std::size_t j = 0; j < n_free; ++j) {
    if (frees[j].first >= 0 &&
        !value_match(*comp[frees[j].pos], *comp[static_cast<std::size_t>(frees[j].first)])) {
      return false;
    }
  }
  return true;
}

// Whether the value whose encoding starts at `at` in `key` is read from the key rather than from
// the datom: every fixed-width value, and a text or bytes short enough for the key to be held in
// line. A copy of a short text costs less than reaching the datom and the block it shares, which
// lie elsewhere in memory; a long one is shared.
inline bool value_in_key(std::string_view key, std::size_t at) {
  if (at >= key.size()) return false;
  const auto tag = static_cast<std::uint8_t>(key[at]);
  return (tag != core::kTagStr && tag != core::kTagBytes) ||
         key.size() <= db::IndexKey::kInlineCapacity;
}

// The value whose encoding starts at `at` in `key` when value_in_key says it is read from there:
// the same value the datom holds, read without touching the datom.
inline std::optional<Value> fixed_value_at(std::string_view key, std::size_t at) {
  if (!value_in_key(key, at)) return std::nullopt;
  const std::string_view encoding(key.data() + at, key.size() - at);  // at < key.size()
  // The commonest values, read in line: a tag and eight bytes.
  std::optional<Value> v = core::read_long_or_ref(encoding);
  if (!v) {
    auto decoded = core::decode_value(encoding);
    if (decoded) v = std::move(decoded->value);
  }
  return v;
}

}  // namespace velsar::query::patterns
