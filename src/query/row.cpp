#include "query/row.hpp"

#include <algorithm>

namespace velsar::query {

using core::Value;
using core::ValueType;

namespace {

struct VarLess {
  bool operator()(const Row::Entry& e, VarId v) const { return e.var < v; }
};

}  // namespace

const Value* Row::get(VarId var) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), var, VarLess{});
  return it != entries_.end() && it->var == var ? &it->value : nullptr;
}

void Row::bind(VarId var, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), var, VarLess{});
  if (it != entries_.end() && it->var == var) {
    it->value = std::move(value);
  } else {
    entries_.insert(it, Entry{var, std::move(value)});
  }
}

std::strong_ordering operator<=>(const Row& a, const Row& b) {
  return std::lexicographical_compare_three_way(a.entries_.begin(), a.entries_.end(),
                                                b.entries_.begin(), b.entries_.end());
}

bool value_match(const Value& a, const Value& b) {
  if (a.type() == b.type()) return a == b;
  const Value* lng = a.is(ValueType::Long) ? &a : b.is(ValueType::Long) ? &b : nullptr;
  if (lng == nullptr) return false;
  const Value& other = lng == &a ? b : a;
  switch (other.type()) {
    case ValueType::Instant:
      return other.as_instant() == lng->as_long();
    case ValueType::Ref:
      return lng->as_long() >= 0 && static_cast<std::uint64_t>(lng->as_long()) == other.as_ref();
    default:
      return false;
  }
}

Row restrict(const Row& row, std::span<const VarId> vars) {
  Row out;
  for (VarId v : vars) {
    if (const Value* value = row.get(v)) out.bind(v, *value);
  }
  return out;
}

std::vector<VarId> bound_vars(std::span<const Row> rows) {
  std::vector<VarId> vars;
  if (rows.empty()) return vars;
  for (const auto& e : rows.front().entries()) vars.push_back(e.var);
  for (const Row& r : rows.subspan(1)) {
    std::erase_if(vars, [&r](VarId v) { return !r.binds(v); });
    if (vars.empty()) break;
  }
  return vars;
}

}  // namespace velsar::query
