// CallResult: what one call of a built-in function, of the user-function hook or of `ground`
// produces.
//
// Exactly one of, in this order: Test (a truth value), Scalar (one Value), Coll (a list of
// Values) or Rel (a list of tuples of Values). Built-in functions produce only Test and Scalar.
// A plain immutable value; copies share the text and byte payloads of their Values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace velsar::query {

enum class CallResultKind : std::uint8_t { Test = 0, Scalar = 1, Coll = 2, Rel = 3 };

class CallResult {
 public:
  using Tuple = std::vector<core::Value>;

  static CallResult test(bool b) { return CallResult(Payload(std::in_place_index<0>, b)); }
  static CallResult scalar(core::Value v) {
    return CallResult(Payload(std::in_place_index<1>, std::move(v)));
  }
  static CallResult coll(std::vector<core::Value> values) {
    return CallResult(Payload(std::in_place_index<2>, std::move(values)));
  }
  static CallResult rel(std::vector<Tuple> tuples) {
    return CallResult(Payload(std::in_place_index<3>, std::move(tuples)));
  }

  CallResultKind kind() const { return static_cast<CallResultKind>(payload_.index()); }

  // REQUIRES: the matching kind.
  bool as_test() const { return std::get<0>(payload_); }
  const core::Value& as_scalar() const { return std::get<1>(payload_); }
  const std::vector<core::Value>& as_coll() const { return std::get<2>(payload_); }
  const std::vector<Tuple>& as_rel() const { return std::get<3>(payload_); }

  friend bool operator==(const CallResult&, const CallResult&) = default;

 private:
  using Payload = std::variant<bool, core::Value, std::vector<core::Value>, std::vector<Tuple>>;
  explicit CallResult(Payload p) : payload_(std::move(p)) {}

  Payload payload_;
};

// Test(true), Scalar(Long(5)), Coll([Long(1), Long(2)]), Rel([[Long(1), Long(2)]]).
std::string debug(const CallResult& r);

// [Long(1), Str("a")]: the debug form of a list of values, used in messages.
std::string debug_values(std::span<const core::Value> values);

}  // namespace velsar::query
