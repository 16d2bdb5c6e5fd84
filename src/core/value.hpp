// Value: the scalar a datom holds; EntityId: the number that names entities, attributes and
// transactions; TotalF64: a double ordered by the IEEE 754 total order.
//
// A Value is a 24-byte record: the variant tag and an inline payload of at most 128 bits, or one
// shared immutable byte block for Str and Bytes. Copying a Value never copies text or bytes.
// Values are immutable and may be shared between threads freely.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shared_bytes.hpp"

namespace velsar::core {

using EntityId = std::uint64_t;
using Uuid = unsigned __int128;

inline constexpr std::uint64_t kTxEntityBit = std::uint64_t{1} << 42;
inline constexpr std::uint64_t kTxNumberMask = kTxEntityBit - 1;

// The entity id of transaction t: bits 42 and up of t are dropped, not carried.
constexpr EntityId tx_entity_id(std::uint64_t t) { return (t & kTxNumberMask) | kTxEntityBit; }
// The transaction number of a transaction entity id: its low 42 bits.
constexpr std::uint64_t t_of(EntityId e) { return e & kTxNumberMask; }
// True when e lies in [2^42, 2^43).
constexpr bool is_tx_entity_id(EntityId e) { return (e >> 42) == 1; }

// EntityId(7)
std::string debug_entity_id(EntityId e);

// A double carrying every bit pattern, ordered by the IEEE 754 total order and equal by bits.
struct TotalF64 {
  double value = 0.0;

  std::uint64_t bits() const { return std::bit_cast<std::uint64_t>(value); }
  // Unsigned key whose order is the total order: NOT x for negative x, else x OR 2^63.
  std::uint64_t order_key() const {
    std::uint64_t x = bits();
    return (x >> 63) ? ~x : (x | (std::uint64_t{1} << 63));
  }
  // The double whose order_key() is `key`; every bit pattern round-trips.
  static TotalF64 from_order_key(std::uint64_t key) {
    return TotalF64{std::bit_cast<double>((key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key)};
  }
  friend bool operator==(TotalF64 a, TotalF64 b) { return a.bits() == b.bits(); }
  friend std::strong_ordering operator<=>(TotalF64 a, TotalF64 b) {
    return a.order_key() <=> b.order_key();
  }
};

// TotalF64(1.5)
std::string debug(TotalF64 d);

// Unsigned key whose order is the order of signed 64-bit numbers (the sign bit flipped).
constexpr std::uint64_t long_order_key(std::int64_t n) {
  return static_cast<std::uint64_t>(n) ^ (std::uint64_t{1} << 63);
}
constexpr std::int64_t long_from_order_key(std::uint64_t key) {
  return static_cast<std::int64_t>(key ^ (std::uint64_t{1} << 63));
}

// The variant numbers of Value, which are also the numbers of an attribute's value type and the
// rank of each variant in the order of values.
enum class ValueType : std::uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
};

// The variant name: Bool, Long, ... Ref.
std::string_view type_name(ValueType t);

class Value {
 public:
  // A default Value is Bool(false), so containers of values can be sized.
  Value() noexcept : type_(ValueType::Bool) { words_[0] = words_[1] = 0; }

  static Value of_bool(bool b) { return Value(ValueType::Bool, b ? 1 : 0); }
  static Value of_long(std::int64_t v) { return Value(ValueType::Long, static_cast<std::uint64_t>(v)); }
  static Value of_double(double d) { return Value(ValueType::Double, std::bit_cast<std::uint64_t>(d)); }
  static Value of_double(TotalF64 d) { return of_double(d.value); }
  static Value of_instant(std::int64_t ms) { return Value(ValueType::Instant, static_cast<std::uint64_t>(ms)); }
  static Value of_uuid(Uuid u) {
    Value v(ValueType::Uuid, static_cast<std::uint64_t>(u >> 64));
    v.words_[1] = static_cast<std::uint64_t>(u);
    return v;
  }
  static Value of_keyword(std::uint64_t id) { return Value(ValueType::Keyword, id); }
  static Value of_str(SharedBytes text) { return Value(ValueType::Str, std::move(text)); }
  static Value of_str(std::string_view text) { return of_str(SharedBytes(text)); }
  static Value of_bytes(SharedBytes bytes) { return Value(ValueType::Bytes, std::move(bytes)); }
  static Value of_bytes(std::string_view bytes) { return of_bytes(SharedBytes(bytes)); }
  static Value of_ref(EntityId e) { return Value(ValueType::Ref, e); }

  Value(const Value& o) noexcept : type_(o.type_) {
    if (o.has_shared()) {
      new (&shared_) SharedBytes(o.shared_);
    } else {
      words_[0] = o.words_[0];
      words_[1] = o.words_[1];
    }
  }
  Value(Value&& o) noexcept : type_(o.type_) {
    if (o.has_shared()) {
      new (&shared_) SharedBytes(std::move(o.shared_));
    } else {
      words_[0] = o.words_[0];
      words_[1] = o.words_[1];
    }
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      this->~Value();
      new (this) Value(o);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      this->~Value();
      new (this) Value(std::move(o));
    }
    return *this;
  }
  ~Value() {
    if (has_shared()) shared_.~SharedBytes();
  }

  ValueType type() const { return type_; }
  bool is(ValueType t) const { return type_ == t; }

  // REQUIRES: the matching variant. Views returned by as_str/as_bytes live as long as any copy of
  // this value (or of the SharedBytes) does.
  bool as_bool() const { return words_[0] != 0; }
  std::int64_t as_long() const { return static_cast<std::int64_t>(words_[0]); }
  double as_double() const { return std::bit_cast<double>(words_[0]); }
  TotalF64 as_total_f64() const { return TotalF64{as_double()}; }
  std::int64_t as_instant() const { return static_cast<std::int64_t>(words_[0]); }
  Uuid as_uuid() const { return (Uuid{words_[0]} << 64) | words_[1]; }
  std::uint64_t as_keyword() const { return words_[0]; }
  std::string_view as_str() const { return shared_.view(); }
  std::string_view as_bytes() const { return shared_.view(); }
  const SharedBytes& shared() const { return shared_; }
  EntityId as_ref() const { return words_[0]; }

  // The total order: variant rank first, then the payload (Double by total order, Str and Bytes
  // bytewise unsigned). Equality is by variant and payload bits; the two agree.
  friend std::strong_ordering operator<=>(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(ValueType t, std::uint64_t w0) noexcept : type_(t) {
    words_[0] = w0;
    words_[1] = 0;
  }
  Value(ValueType t, SharedBytes s) noexcept : type_(t) { new (&shared_) SharedBytes(std::move(s)); }
  bool has_shared() const { return type_ == ValueType::Str || type_ == ValueType::Bytes; }

  ValueType type_;
  union {
    std::uint64_t words_[2];  // scalars in words_[0]; a UUID's high half in [0], low half in [1]
    SharedBytes shared_;
  };
};

static_assert(sizeof(Value) == 24);

// True for the variants whose payload fits one 64-bit order key: all but Uuid, Str and Bytes.
constexpr bool has_u64_order_key(ValueType t) {
  return t != ValueType::Uuid && t != ValueType::Str && t != ValueType::Bytes;
}

// An unsigned key whose order among values of v's variant is the order of those values.
// REQUIRES: has_u64_order_key(v.type()).
inline std::uint64_t u64_order_key(const Value& v) {
  switch (v.type()) {
    case ValueType::Long:
    case ValueType::Instant:
      return long_order_key(v.as_long());
    case ValueType::Double:
      return v.as_total_f64().order_key();
    case ValueType::Bool:
      return v.as_bool() ? 1 : 0;
    case ValueType::Keyword:
      return v.as_keyword();
    case ValueType::Ref:
      return v.as_ref();
    case ValueType::Uuid:
    case ValueType::Str:
    case ValueType::Bytes:
      break;
  }
  return 0;
}

// Bool(true), Long(-5), Double(TotalF64(1.5)), Keyword(3), Str("a\n"), Bytes([1, 2, 255]),
// Ref(EntityId(7)).
std::string debug(const Value& v);

}  // namespace velsar::core
