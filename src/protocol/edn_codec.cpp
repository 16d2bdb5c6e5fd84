// EDN payloads: Writer::edn, Reader::edn, encode_edn and decode_edn, and settle_edn.
//
// Both directions walk the tree with an explicit stack, so neither recurses per level. The
// reader keeps every value read so far on one shared value stack and builds a collection only
// when its last element has arrived, moving the elements into a vector of exactly their number:
// nothing is reserved from a count read off the wire, so memory follows the bytes present.
#include <algorithm>
#include <vector>

#include "core/edn.hpp"
#include "core/utf8.hpp"
#include "protocol/codec.hpp"
#include "protocol/reader.hpp"
#include "protocol/settle_edn.hpp"
#include "protocol/writer.hpp"

namespace velsar::protocol {

using core::Edn;

// --- writing ---

namespace {

std::uint8_t collection_tag(Edn::Kind kind) {
  switch (kind) {
    case Edn::Kind::List: return tag::kList;
    case Edn::Kind::Vector: return tag::kVector;
    case Edn::Kind::Map: return tag::kMap;
    default: return tag::kSet;
  }
}

}  // namespace

void Writer::edn(const Edn& root) {
  // An open List, Vector, Set or Map and the index of its next child (a map's children are
  // key, value, key, value, ...).
  struct Frame {
    const Edn* node;
    std::size_t next;
    std::size_t children;
  };
  std::vector<Frame> stack;
  const Edn* cur = &root;
  for (;;) {
    while (cur != nullptr) {
      const Edn& v = *cur;
      cur = nullptr;
      switch (v.kind()) {
        case Edn::Kind::Nil:
          byte(tag::kNil);
          break;
        case Edn::Kind::Bool:
          byte(tag::kBool);
          byte(v.as_bool() ? 1 : 0);
          break;
        case Edn::Kind::Long:
          byte(tag::kLong);
          signed_int(v.as_long());
          break;
        case Edn::Kind::Double:
          byte(tag::kDouble);
          f64(v.as_double());
          break;
        case Edn::Kind::Str:
          byte(tag::kStr);
          intern(v.as_str());
          break;
        case Edn::Kind::Keyword:
          keyword(v.as_keyword());
          break;
        case Edn::Kind::Symbol:
          byte(tag::kSymbol);
          intern(v.as_symbol());
          break;
        case Edn::Kind::List:
        case Edn::Kind::Vector:
        case Edn::Kind::Set: {
          byte(collection_tag(v.kind()));
          varint(v.items().size());
          if (!v.items().empty()) stack.push_back({&v, 0, v.items().size()});
          break;
        }
        case Edn::Kind::Map: {
          byte(tag::kMap);
          varint(v.as_map().size());
          if (!v.as_map().empty()) stack.push_back({&v, 0, 2 * v.as_map().size()});
          break;
        }
        case Edn::Kind::Tagged:
          // A chain of tags continues in this loop without a frame.
          byte(tag::kTagged);
          intern(v.as_tagged().tag);
          cur = &v.as_tagged().value;
          break;
      }
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    std::size_t i = f.next++;
    if (f.node->is_map()) {
      const auto& entry = f.node->as_map()[i / 2];
      cur = (i % 2 == 0) ? &entry.first : &entry.second;
    } else {
      cur = &f.node->items()[i];
    }
    // The frame is done once its last child is handed out; the child stays valid because the
    // tree is not changed while it is written.
    if (f.next == f.children) stack.pop_back();
  }
}

std::string encode_edn(const Edn& value) {
  Writer w;
  w.edn(value);
  return std::move(w).take();
}

// --- reading ---

namespace {

// An open collection or tagged value whose children are being read.
struct OpenFrame {
  std::uint8_t tag;
  bool awaiting_value = false;  // a map has read the key of its current pair
  std::uint64_t left;           // children still to read (pairs for a map)
  std::size_t base;             // where its children start on the value stack
  std::string_view tag_text;    // Tagged only
};

bool less_by_key(const Edn::Entry& a, const Edn::Entry& b) { return a.first.cmp(b.first) < 0; }

// A map's pairs as a reader returns them: sorted by key alone, pairs with equal keys in payload
// order. Writers keep maps sorted, so the check usually saves the sort and its buffer.
void order_entries(Edn::Entries& entries) {
  if (!std::is_sorted(entries.begin(), entries.end(), less_by_key)) {
    std::stable_sort(entries.begin(), entries.end(), less_by_key);
  }
}

// A set's items as a reader returns them: ascending, each run of equal items kept once. Already
// strictly ascending (as writers keep sets) means sorted and without duplicates.
void order_set(Edn::Items& items) {
  auto not_ascending = [](const Edn& a, const Edn& b) { return a.cmp(b) >= 0; };
  if (std::adjacent_find(items.begin(), items.end(), not_ascending) != items.end()) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Edn& a, const Edn& b) { return a.cmp(b) < 0; });
    items.erase(std::unique(items.begin(), items.end()), items.end());
  }
}

// Builds the finished collection of `f` from the values above f.base, which it removes.
Edn close_frame(const OpenFrame& f, std::vector<Edn>& values) {
  auto first = values.begin() + static_cast<std::ptrdiff_t>(f.base);
  Edn out;
  if (f.tag == tag::kTagged) {
    out = Edn::tagged(std::string(f.tag_text), std::move(*first));
  } else if (f.tag == tag::kMap) {
    Edn::Entries entries;
    entries.reserve(static_cast<std::size_t>(values.end() - first) / 2);
    for (auto it = first; it != values.end(); it += 2) {
      entries.emplace_back(std::move(it[0]), std::move(it[1]));
    }
    order_entries(entries);
    out = Edn::map(std::move(entries));
  } else {
    Edn::Items items(std::make_move_iterator(first), std::make_move_iterator(values.end()));
    if (f.tag == tag::kSet) {
      order_set(items);
      out = Edn::set(std::move(items));
    } else if (f.tag == tag::kList) {
      out = Edn::list(std::move(items));
    } else {
      out = Edn::vector(std::move(items));
    }
  }
  values.erase(first, values.end());
  return out;
}

Edn empty_collection(std::uint8_t t) {
  switch (t) {
    case tag::kList: return Edn::list({});
    case tag::kVector: return Edn::vector({});
    case tag::kMap: return Edn::map({});
    default: return Edn::set({});
  }
}

}  // namespace

CodecResult<Edn> Reader::edn() {
  std::vector<OpenFrame> frames;
  std::vector<Edn> values;
  for (;;) {
    auto t = byte();
    if (!t) return std::unexpected(t.error());
    Edn done;
    switch (*t) {
      case tag::kNil:
        break;
      case tag::kBool: {
        auto b = byte();
        if (!b) return std::unexpected(b.error());
        done = Edn::bool_(*b != 0);
        break;
      }
      case tag::kLong: {
        auto n = signed_int();
        if (!n) return std::unexpected(n.error());
        done = Edn::long_(*n);
        break;
      }
      case tag::kDouble: {
        auto d = f64();
        if (!d) return std::unexpected(d.error());
        done = Edn::double_(*d);
        break;
      }
      case tag::kKeyword: {
        auto k = keyword_text();
        if (!k) return std::unexpected(k.error());
        done = Edn::keyword(std::move(*k));
        break;
      }
      case tag::kStr:
      case tag::kSymbol: {
        auto text = intern();
        if (!text) return std::unexpected(text.error());
        done = *t == tag::kStr ? Edn::str(std::string(*text)) : Edn::symbol(std::string(*text));
        break;
      }
      case tag::kList:
      case tag::kVector:
      case tag::kMap:
      case tag::kSet: {
        auto count = varint();
        if (!count) return std::unexpected(count.error());
        if (frames.size() >= kMaxWireDepth) {
          return std::unexpected(CodecError::invalid_field(kFieldNestingDepth));
        }
        if (*count == 0) {
          done = empty_collection(*t);
          break;
        }
        frames.push_back({*t, false, *count, values.size(), {}});
        continue;
      }
      case tag::kTagged: {
        auto text = intern();
        if (!text) return std::unexpected(text.error());
        if (frames.size() >= kMaxWireDepth) {
          return std::unexpected(CodecError::invalid_field(kFieldNestingDepth));
        }
        frames.push_back({*t, false, 1, values.size(), *text});
        continue;
      }
      default:
        return std::unexpected(CodecError::unknown_tag(*t));
    }
    // Hand the finished value to its parent, closing every frame it completes.
    for (;;) {
      if (frames.empty()) return done;
      values.push_back(std::move(done));
      OpenFrame& f = frames.back();
      if (f.tag == tag::kMap && !f.awaiting_value) {
        f.awaiting_value = true;
        break;
      }
      f.awaiting_value = false;
      if (--f.left != 0) break;
      done = close_frame(f, values);
      frames.pop_back();
    }
  }
}

// --- settling in place ---

namespace {

CodecResult<void> checked_text(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::unexpected(CodecError::invalid_utf8());
  return {};
}

// The reader's refusal of a collection or tagged value that `open` others enclose.
CodecResult<void> checked_depth(std::size_t open) {
  if (open >= kMaxWireDepth) return std::unexpected(CodecError::invalid_field(kFieldNestingDepth));
  return {};
}

// Whether a reader splits the written text of `k` (Writer::keyword) into `k` itself.
bool splits_back(const core::Keyword& k) {
  if (!k.ns) {
    const auto slash = k.name.find('/');
    return slash == std::string::npos || slash == 0 || slash + 1 == k.name.size();
  }
  return !k.ns->empty() && !k.name.empty() && k.ns->find('/') == std::string::npos;
}

// Settles `v`, which `open` collections and tagged values enclose. Checks come in the order a
// reader meets them (a tag's text before its depth, a collection's depth before its children,
// a map's key before its value); a collection is ordered only once its children are settled,
// as a reader closes it.
CodecResult<void> settle(Edn& v, std::size_t open) {
  switch (v.kind()) {
    case Edn::Kind::Str:
      return checked_text(v.as_str());
    case Edn::Kind::Symbol:
      return checked_text(v.as_symbol());
    case Edn::Kind::Keyword: {
      core::Keyword& k = v.as_keyword();
      // The written text is valid exactly when its parts are: '/' ends no UTF-8 sequence.
      if (k.ns) {
        if (auto ok = checked_text(*k.ns); !ok) return ok;
      }
      if (auto ok = checked_text(k.name); !ok) return ok;
      if (!splits_back(k)) k = core::Keyword::parse(k.ns ? *k.ns + "/" + k.name : k.name);
      return {};
    }
    case Edn::Kind::Tagged: {
      if (auto ok = checked_text(v.as_tagged().tag); !ok) return ok;
      if (auto ok = checked_depth(open); !ok) return ok;
      return settle(v.as_tagged().value, open + 1);
    }
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      if (auto ok = checked_depth(open); !ok) return ok;
      for (Edn& item : v.items()) {
        if (auto ok = settle(item, open + 1); !ok) return ok;
      }
      if (v.is_set()) order_set(v.as_set());
      return {};
    }
    case Edn::Kind::Map: {
      if (auto ok = checked_depth(open); !ok) return ok;
      for (auto& [key, value] : v.as_map()) {
        if (auto ok = settle(key, open + 1); !ok) return ok;
        if (auto ok = settle(value, open + 1); !ok) return ok;
      }
      order_entries(v.as_map());
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

CodecResult<void> settle_edn(Edn& value) { return settle(value, 0); }

CodecResult<Edn> decode_edn(std::string_view payload) {
  Reader r(payload);
  auto v = r.edn();
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

}  // namespace velsar::protocol
