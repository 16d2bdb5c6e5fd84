#include "db/indexes.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/datom_key.hpp"

namespace velsar::db {

using core::Datom;
using core::EntityId;
using core::Index;

namespace {

// The parts of an Eavt key (short or full): entity, attribute, value encoding, suffix.
struct KeyParts {
  std::string_view e, a, v, suffix;
};

KeyParts split_eavt(std::string_view eavt, bool full) {
  const core::KeyLayout layout = core::KeyLayout::of(Index::Eavt, full);
  return {eavt.substr(0, core::kKeyIdBytes), eavt.substr(core::kKeyIdBytes, core::kKeyIdBytes),
          layout.value(eavt), layout.tx_suffix(eavt)};
}

// Writes the key of `index` for the fact whose Eavt key is `eavt`: the same components in the
// other order, and the same suffix.
void rearrange(Index index, const KeyParts& p, std::string& out) {
  out.clear();
  for (core::KeyPart part : core::key_parts(index)) {
    switch (part) {
      case core::KeyPart::Entity: out.append(p.e); break;
      case core::KeyPart::Attribute: out.append(p.a); break;
      case core::KeyPart::Value: out.append(p.v); break;
    }
  }
  out.append(p.suffix);
}

using core::is_ref_encoding;

// True when the History view shows the attribute's datoms.
bool in_history(const core::Schema& schema, EntityId attribute) {
  const core::Attribute* attr = schema.find(attribute);
  return attr == nullptr || !attr->no_history;
}

void append_eavt(const Datom& d, bool full, std::string& out) {
  if (full) {
    d.append_key(Index::Eavt, out);
  } else {
    d.append_short_key(Index::Eavt, out);
  }
}

// One key of the builder and the datom it stands for. `seq` is the datom's log position, which
// orders equal keys.
struct Entry {
  IndexKey key;
  const DatomPtr* datom = nullptr;
  std::size_t seq = 0;
};

bool key_less(const Entry& x, const Entry& y) { return x.key.view() < y.key.view(); }

// Sorts by key; `stable` keeps log order among equal keys. Already ordered input costs one pass.
void sort_entries(std::vector<Entry>::iterator first, std::vector<Entry>::iterator last,
                  bool stable) {
  auto not_ordered = [&] {
    return std::is_sorted_until(first, last, [](const Entry& x, const Entry& y) {
             return x.key.view() < y.key.view();
           }) != last;
  };
  if (!not_ordered()) return;
  if (stable) {
    std::sort(first, last, [](const Entry& x, const Entry& y) {
      int c = x.key.view().compare(y.key.view());
      return c < 0 || (c == 0 && x.seq < y.seq);
    });
  } else {
    std::sort(first, last, key_less);
  }
}

IndexMap map_of(std::vector<Entry>& entries, bool copy_keys) {
  IndexMap::Builder builder;
  for (Entry& entry : entries) {
    if (copy_keys) {
      builder.append(entry.key, *entry.datom);
    } else {
      builder.append(std::move(entry.key), *entry.datom);
    }
  }
  return builder.finish();
}

// Reads the attribute id of an Eavt key.
EntityId attribute_of(const IndexKey& eavt) {
  return core::KeyLayout{Index::Eavt}.attribute(eavt.view());
}

}  // namespace

bool avet_covered(const core::Schema& schema, EntityId attribute) {
  const core::Attribute* attr = schema.find(attribute);
  return attr != nullptr && (attr->indexed || attr->unique.has_value());
}

std::string key_prefix(Index index, std::optional<EntityId> entity,
                       std::optional<EntityId> attribute, const std::optional<core::Value>& value) {
  std::string out;
  core::append_key_prefix(index, entity ? &*entity : nullptr, attribute ? &*attribute : nullptr,
                          value ? &*value : nullptr, out);
  return out;
}

void insert_datom(IndexMaps& maps, const DatomPtr& datom, const core::Schema& schema,
                  bool full_keys) {
  std::string eavt;
  append_eavt(*datom, full_keys, eavt);
  KeyParts parts = split_eavt(eavt, full_keys);
  std::string key;
  auto put = [&](Index index) {
    rearrange(index, parts, key);
    maps[index].insert(IndexKey(key), datom);
  };
  maps[Index::Eavt].insert(IndexKey(eavt), datom);
  put(Index::Aevt);
  if (avet_covered(schema, datom->a)) put(Index::Avet);
  if (is_ref_encoding(parts.v)) put(Index::Vaet);
}

void remove_fact(IndexMaps& maps, const Datom& datom, const core::Schema& schema) {
  std::string eavt;
  append_eavt(datom, false, eavt);
  KeyParts parts = split_eavt(eavt, false);
  std::string key;
  auto drop = [&](Index index) {
    rearrange(index, parts, key);
    maps[index].erase(std::string_view(key));
  };
  maps[Index::Eavt].erase(std::string_view(eavt));
  drop(Index::Aevt);
  if (avet_covered(schema, datom.a)) drop(Index::Avet);
  if (is_ref_encoding(parts.v)) drop(Index::Vaet);
}

IndexMaps build_indexes(const DatomLog& log, const core::Schema& schema, ViewClass view_class) {
  using Kind = ViewClass::Kind;
  const bool full = view_class.kind == Kind::History;
  const bool as_of = view_class.kind == Kind::StateAsOf;
  const bool since = view_class.kind == Kind::ChangesSince;

  // 1. The Eavt key of every datom the view reads from the log, in log order.
  std::vector<Entry> eavt;
  eavt.reserve(log.size());
  std::string buf;
  std::size_t seq = 0;
  for (const DatomPtr& p : log) {
    const Datom& d = *p;
    std::size_t at = seq++;
    if (as_of && core::t_of(d.tx) > view_class.t) continue;
    if (full && !in_history(schema, d.a)) continue;
    buf.clear();
    append_eavt(d, full, buf);
    eavt.push_back(Entry{IndexKey(buf), &p, at});
  }

  // 2. Replay: among the datoms of one key the last in log order decides. Under full keys every
  // key is present (a repeated datom keeps its last copy); under short keys an assertion leaves
  // the fact present with that datom and a retraction leaves it absent.
  sort_entries(eavt.begin(), eavt.end(), /*stable=*/true);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < eavt.size();) {
    std::size_t j = i;
    while (j + 1 < eavt.size() && eavt[j + 1].key == eavt[i].key) ++j;
    const Datom& last = **eavt[j].datom;
    bool keep = full || last.added;
    if (keep && since && core::t_of(last.tx) <= view_class.t) keep = false;
    if (keep) {
      if (kept != j) eavt[kept] = std::move(eavt[j]);
      ++kept;
    }
    i = j + 1;
  }
  eavt.resize(kept);

  IndexMaps maps;
  maps.full_keys = full;
  maps[Index::Eavt] = map_of(eavt, /*copy_keys=*/true);

  // 3. Aevt: Eavt order is (e, a, v), so distributing the entries stably by attribute gives
  // (a, e, v). `ranges` holds each attribute with the start of its range, in attribute order.
  std::unordered_map<EntityId, std::size_t> next_slot;
  for (const Entry& entry : eavt) ++next_slot[attribute_of(entry.key)];
  std::vector<std::pair<EntityId, std::size_t>> ranges(next_slot.begin(), next_slot.end());
  std::sort(ranges.begin(), ranges.end());
  std::size_t offset = 0;
  for (auto& [attr, start] : ranges) {
    std::size_t count = start;
    start = offset;
    next_slot[attr] = offset;
    offset += count;
  }
  std::vector<Entry> derived(eavt.size());
  for (const Entry& entry : eavt) {
    rearrange(Index::Aevt, split_eavt(entry.key.view(), full), buf);
    derived[next_slot[attribute_of(entry.key)]++] = Entry{IndexKey(buf), entry.datom, 0};
  }
  maps[Index::Aevt] = map_of(derived, /*copy_keys=*/false);

  // 4. Avet: the datoms of covered attributes, grouped by attribute in ascending order (again a
  // stable distribution), then each group sorted by (v, e).
  std::unordered_map<EntityId, std::size_t> avet_slot;
  std::vector<std::size_t> group_starts;
  std::size_t covered_total = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    if (!avet_covered(schema, ranges[k].first)) continue;
    std::size_t end = k + 1 < ranges.size() ? ranges[k + 1].second : eavt.size();
    avet_slot[ranges[k].first] = covered_total;
    group_starts.push_back(covered_total);
    covered_total += end - ranges[k].second;
  }
  derived.assign(covered_total, Entry{});
  if (covered_total > 0) {
    for (const Entry& entry : eavt) {
      auto slot = avet_slot.find(attribute_of(entry.key));
      if (slot == avet_slot.end()) continue;
      rearrange(Index::Avet, split_eavt(entry.key.view(), full), buf);
      derived[slot->second++] = Entry{IndexKey(buf), entry.datom, 0};
    }
  }
  for (std::size_t g = 0; g < group_starts.size(); ++g) {
    auto first = derived.begin() + static_cast<std::ptrdiff_t>(group_starts[g]);
    auto last = g + 1 < group_starts.size()
                    ? derived.begin() + static_cast<std::ptrdiff_t>(group_starts[g + 1])
                    : derived.end();
    sort_entries(first, last, /*stable=*/false);
  }
  maps[Index::Avet] = map_of(derived, /*copy_keys=*/false);

  // 5. Vaet: the datoms with a Ref value, sorted by (v, a, e).
  derived.clear();
  for (const Entry& entry : eavt) {
    KeyParts parts = split_eavt(entry.key.view(), full);
    if (!is_ref_encoding(parts.v)) continue;
    rearrange(Index::Vaet, parts, buf);
    derived.push_back(Entry{IndexKey(buf), entry.datom, 0});
  }
  sort_entries(derived.begin(), derived.end(), /*stable=*/false);
  maps[Index::Vaet] = map_of(derived, /*copy_keys=*/false);
  return maps;
}

}  // namespace velsar::db
