#include "python/convert.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/format.hpp"
#include "core/hex.hpp"
#include "core/small_vector.hpp"
#include "python/python_runtime.hpp"
#include "python/raise_ffi_error.hpp"

namespace velsar::python {

namespace {

using core::Edn;

bool too_deep(std::size_t depth) {
  if (depth <= core::kMaxEdnDepth) return false;
  PyErr_SetString(PyExc_ValueError, kDepthMessage);
  return true;
}

// The attributes the conversion reads from the value classes.
enum class Attr : std::uint8_t { Value, Items, Tag, Hex };
constexpr const char* kAttrTexts[] = {"value", "items", "tag", "hex"};

// Attribute `which` of `object`. Each name is made once as an interned str and kept for the life
// of the process (the interpreter lock guards the table): reading by it finds the instance's own
// key by identity, where a name made per read would be a new str to hash and compare.
PyRef get_attr(PyObject* object, Attr which) {
  static PyObject* names[std::size(kAttrTexts)] = {};
  PyObject*& name = names[static_cast<std::size_t>(which)];
  if (!name) name = PyUnicode_InternFromString(kAttrTexts[static_cast<std::size_t>(which)]);
  if (!name) return {};
  return PyRef::steal(PyObject_GetAttr(object, name));
}

// The UTF-8 text of a str attribute `which` of `object`; a non-str raises TypeError.
std::optional<std::string> str_attr(PyObject* object, Attr which) {
  PyRef value = get_attr(object, which);
  if (!value) return std::nullopt;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "attribute '%s' must be str, not %.200s",
                 kAttrTexts[static_cast<std::size_t>(which)], Py_TYPE(value.get())->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (!text) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

PyRef str_from(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

std::optional<Edn> to_edn(PyObject* o, std::size_t depth);

// Converts every element produced by `iterator`, in order.
bool convert_iterated(PyObject* iterator, std::size_t depth, Edn::Items& out) {
  while (PyObject* raw = PyIter_Next(iterator)) {
    PyRef item = PyRef::steal(raw);
    auto converted = to_edn(item.get(), depth);
    if (!converted) return false;
    out.push_back(std::move(*converted));
  }
  return !PyErr_Occurred();
}

std::optional<Edn> set_to_edn(PyObject* set, std::size_t depth) {
  // Iterating a set that changes meanwhile raises the interpreter's RuntimeError.
  PyRef iterator = PyRef::steal(PyObject_GetIter(set));
  if (!iterator) return std::nullopt;
  Edn::Items items;
  if (!convert_iterated(iterator.get(), depth, items)) return std::nullopt;
  std::stable_sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return a < b; });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::set(std::move(items));
}

// A snapshot of the items of `dict` in `items` (key, value, key, value, ...), each held strongly,
// so nothing being walked can be freed; kept in the caller's frame for a dict of a few pairs (a
// row) instead of a list of new tuples.
template <std::size_t N>
void hold_items(PyObject* dict, core::SmallVector<PyRef, N>& items) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    items.push_back(PyRef::borrow(key));
    items.push_back(PyRef::borrow(value));
  }
}

std::optional<Edn> dict_to_edn(PyObject* dict, std::size_t depth) {
  const Py_ssize_t n = PyDict_GET_SIZE(dict);
  core::SmallVector<PyRef, 32> items;
  hold_items(dict, items);
  Edn::Entries entries;
  entries.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < items.size(); i += 2) {
    auto key = to_edn(items[i].get(), depth);
    if (!key) return std::nullopt;
    auto value = to_edn(items[i + 1].get(), depth);
    if (!value) return std::nullopt;
    entries.emplace_back(std::move(*key), std::move(*value));
    // Python code run by the conversion (an attribute read, _unix_millis) may change the dict;
    // like the interpreter's own iteration, a change of size ends the conversion.
    if (PyDict_GET_SIZE(dict) != n) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
  }
  // Pairs with equal keys all stay, in iteration order. Sorting positions rather than the pairs
  // moves each pair once.
  if (std::is_sorted(entries.begin(), entries.end(),
                     [](const Edn::Entry& a, const Edn::Entry& b) { return a.first < b.first; })) {
    return Edn::map(std::move(entries));
  }
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].first < entries[b].first;
  });
  Edn::Entries sorted;
  sorted.reserve(entries.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  return Edn::map(std::move(sorted));
}

std::optional<Edn> list_to_edn(PyObject* list, std::size_t depth) {
  Edn::Items items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read on every step and each element is held while it is converted, so a list
  // changed by the conversion's own Python code is never read out of bounds.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    auto converted = to_edn(item.get(), depth);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return Edn::vector(std::move(items));
}

std::optional<Edn> tuple_to_edn(PyObject* tuple, std::size_t depth) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  Edn::Items items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto converted = to_edn(PyTuple_GET_ITEM(tuple, i), depth);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return Edn::vector(std::move(items));
}

bool is_reserved_tag(std::string_view tag) {
  return tag == "eid" || tag == "inst" || tag == "uuid" || tag == "bytes";
}

// The classes held by the run-time object cache (velsar's value classes, datetime, UUID), tried
// after None, bool, int and str. Returns nullopt with an exception set, or with none set when no
// class matched.
std::optional<Edn> runtime_class_to_edn(PyObject* o, std::size_t depth, bool& matched) {
  matched = true;
  const PythonRuntime* rt = python_runtime();
  if (!rt) return std::nullopt;
  if (rt->plain_classes && (PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
                            PyAnySet_CheckExact(o))) {
    matched = false;  // none of the classes can claim an exact built-in container
    return std::nullopt;
  }
  int is = PyObject_IsInstance(o, rt->keyword);
  if (is < 0) return std::nullopt;
  if (is) {
    auto text = str_attr(o, Attr::Value);
    if (!text) return std::nullopt;
    return Edn::keyword(std::string_view(*text));
  }
  if ((is = PyObject_IsInstance(o, rt->symbol)) < 0) return std::nullopt;
  if (is) {
    auto text = str_attr(o, Attr::Value);
    if (!text) return std::nullopt;
    return Edn::symbol(std::move(*text));
  }
  if ((is = PyObject_IsInstance(o, rt->entity_id)) < 0) return std::nullopt;
  if (is) {
    PyRef value = get_attr(o, Attr::Value);
    if (!value) return std::nullopt;
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    if (n >= (1ULL << 63)) {
      PyErr_SetString(PyExc_OverflowError, "entity id exceeds the boundary range");
      return std::nullopt;
    }
    return Edn::tagged("eid", Edn::long_(static_cast<std::int64_t>(n)));
  }
  if ((is = PyObject_IsInstance(o, rt->edn_list)) < 0) return std::nullopt;
  if (is) {
    if (too_deep(depth + 1)) return std::nullopt;
    PyRef items = get_attr(o, Attr::Items);
    if (!items) return std::nullopt;
    PyRef iterator = PyRef::steal(PyObject_GetIter(items.get()));
    if (!iterator) return std::nullopt;
    Edn::Items out;
    if (!convert_iterated(iterator.get(), depth + 1, out)) return std::nullopt;
    return Edn::list(std::move(out));
  }
  if ((is = PyObject_IsInstance(o, rt->tagged)) < 0) return std::nullopt;
  if (is) {
    if (too_deep(depth + 1)) return std::nullopt;
    auto tag = str_attr(o, Attr::Tag);
    if (!tag) return std::nullopt;
    if (is_reserved_tag(*tag)) {
      const std::string message =
          "tag " + core::quoted(*tag) + " is reserved for a dedicated Velsar boundary type";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return std::nullopt;
    }
    PyRef value = get_attr(o, Attr::Value);
    if (!value) return std::nullopt;
    auto payload = to_edn(value.get(), depth + 1);
    if (!payload) return std::nullopt;
    return Edn::tagged(std::move(*tag), std::move(*payload));
  }
  if ((is = PyObject_IsInstance(o, rt->datetime)) < 0) return std::nullopt;
  if (is) {
    PyRef millis = PyRef::steal(PyObject_CallOneArg(rt->unix_millis, o));
    if (!millis) return std::nullopt;
    const long long ms = PyLong_AsLongLong(millis.get());
    if (ms == -1 && PyErr_Occurred()) return std::nullopt;
    return Edn::tagged("inst", Edn::long_(ms));
  }
  if ((is = PyObject_IsInstance(o, rt->uuid)) < 0) return std::nullopt;
  if (is) {
    auto hex = str_attr(o, Attr::Hex);
    if (!hex) return std::nullopt;
    return Edn::tagged("uuid", Edn::str(std::move(*hex)));
  }
  matched = false;
  return std::nullopt;
}

std::optional<Edn> to_edn(PyObject* o, std::size_t depth) {
  if (o == Py_None) return Edn::nil();
  if (Py_IS_TYPE(o, &PyBool_Type)) return Edn::bool_(o == Py_True);
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    if (!(v == -1 && PyErr_Occurred())) return Edn::long_(v);
    // Not an integer in range: the error is dropped and the later rules decide.
    PyErr_Clear();
  }
  if (PyFloat_Check(o)) return Edn::double_(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);  // a lone surrogate raises here
    if (!text) return std::nullopt;
    return Edn::str(std::string(text, static_cast<std::size_t>(size)));
  }
  if (PyBytes_Check(o)) {
    const std::string_view bytes(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return Edn::tagged("bytes", Edn::str(core::hex_encode(bytes)));
  }
  bool matched = false;
  auto classed = runtime_class_to_edn(o, depth, matched);
  if (matched || PyErr_Occurred()) return classed;
  if (PyDict_Check(o)) {
    if (too_deep(depth + 1)) return std::nullopt;
    return dict_to_edn(o, depth + 1);
  }
  if (PyList_Check(o)) {
    if (too_deep(depth + 1)) return std::nullopt;
    return list_to_edn(o, depth + 1);
  }
  if (PyTuple_Check(o)) {
    if (too_deep(depth + 1)) return std::nullopt;
    return tuple_to_edn(o, depth + 1);
  }
  if (PyAnySet_Check(o)) {
    if (too_deep(depth + 1)) return std::nullopt;
    return set_to_edn(o, depth + 1);
  }
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!name) return std::nullopt;
  PyErr_Format(PyExc_TypeError, "unsupported Velsar boundary value: %U", name.get());
  return std::nullopt;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The Keyword objects made so far, by text, shared by every conversion of the process: results
// repeat the same few keywords (attribute idents, enumerated values) call after call, and each
// Keyword made anew is a call into its Python class. Keywords are immutable and equal by value,
// so sharing them changes nothing a caller can see but their identity. Guarded by the
// interpreter lock; the references are kept for the life of the process, and a child made by
// fork keeps them too (they are the same objects there). It stops growing at kMaxKeywords
// entries; later keywords are made anew.
class SharedKeywords {
 public:
  static constexpr std::size_t kMaxKeywords = 4096;

  // A kept keyword and its hash, taken once when it was kept: a keyword is immutable, so its
  // hash never changes, and a dict that holds it as a key keeps the same number.
  struct Kept {
    PyObject* keyword = nullptr;  // borrowed from the table
    Py_hash_t hash = -1;
  };

  // REQUIRES: the interpreter lock. The keyword kept under `text`, or a null one.
  Kept find(std::string_view text) const {
    auto found = keywords_.find(text);
    return found == keywords_.end() ? Kept{} : found->second;
  }
  // REQUIRES: the interpreter lock. Keeps a reference to `keyword` under `text` and returns true
  // while there is room; false once full, or when the keyword cannot be hashed (the exception is
  // cleared: the keyword is then only not kept).
  bool keep(std::string_view text, PyObject* keyword) {
    if (keywords_.size() >= kMaxKeywords) return false;
    const Py_hash_t hash = PyObject_Hash(keyword);
    if (hash == -1) {
      PyErr_Clear();
      return false;
    }
    if (keywords_.try_emplace(std::string(text), Kept{keyword, hash}).second) Py_INCREF(keyword);
    return true;
  }

 private:
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> keywords_;
};

// Never destroyed: its references outlive the interpreter's own teardown order.
SharedKeywords& shared_keywords() {
  static auto* keywords = new SharedKeywords();
  return *keywords;
}

// One conversion's state. A result repeats a few values many times (the keys of pulled maps,
// the entity ids of rows), so each str map key and EntityId is made once per conversion and
// shared by every place that holds it, as keywords are (SharedKeywords, and here those that
// SharedKeywords has no room for). Map-key texts are views into the Edn being converted, which
// outlives the conversion. Each cache stops growing at kMaxShared entries; later values are made
// anew.
struct FromEdn {
  static constexpr std::size_t kMaxShared = 4096;

  const PythonRuntime* rt = nullptr;
  std::unordered_map<std::string_view, PyRef> keys;
  std::unordered_map<std::string, PyRef, TextHash, std::equal_to<>> keywords;
  std::unordered_map<std::int64_t, PyRef> entity_ids;
  std::string text;  // the keyword text being looked up
  std::size_t converted = 0;  // values converted (from_edn calls)
  std::size_t text_bytes = 0;  // bytes of the texts converted (strs, keys, symbols, byte strings)
  // The vectors' lists made so far, kept from the cyclic collector until the value is complete
  // (see settle_tracking). Each is held by its parent alone, so all are alive when the
  // conversion succeeds; after a failure they are gone with the partial tree, and never read.
  std::vector<PyObject*> untracked;

  // The run-time object cache, fetched once per conversion; null with the exception set.
  const PythonRuntime* runtime() {
    if (!rt) rt = python_runtime();
    return rt;
  }
};

PyRef from_edn(const Edn& e, std::size_t depth, FromEdn& cx);

PyRef key_str(const std::string& text, FromEdn& cx) {
  cx.text_bytes += text.size();
  auto found = cx.keys.find(text);
  if (found != cx.keys.end()) return found->second;
  PyRef key = str_from(text);
  if (key && cx.keys.size() < FromEdn::kMaxShared) cx.keys.emplace(text, key);
  return key;
}

// Keyword(text), text being the keyword's printed form without its colon. `*hash` is set to the
// keyword's hash when it is known without calling into Python (a shared keyword), else to -1.
PyRef keyword_to_python(const core::Keyword& k, FromEdn& cx, Py_hash_t* hash = nullptr) {
  if (hash) *hash = -1;
  cx.text.clear();
  if (k.ns) {
    cx.text.append(*k.ns);
    cx.text.push_back('/');
  }
  cx.text.append(k.name);
  SharedKeywords& shared = shared_keywords();
  if (const SharedKeywords::Kept found = shared.find(cx.text); found.keyword) {
    if (hash) *hash = found.hash;
    return PyRef::borrow(found.keyword);
  }
  auto found = cx.keywords.find(std::string_view(cx.text));
  if (found != cx.keywords.end()) return found->second;
  const PythonRuntime* rt = cx.runtime();
  if (!rt) return {};
  PyRef arg = str_from(cx.text);
  if (!arg) return {};
  PyRef made = PyRef::steal(PyObject_CallOneArg(rt->keyword, arg.get()));
  if (made && !shared.keep(cx.text, made.get()) && cx.keywords.size() < FromEdn::kMaxShared) {
    cx.keywords.emplace(cx.text, made);
  }
  return made;
}

// EntityId(n), REQUIRES: n >= 0.
PyRef entity_id_to_python(std::int64_t n, FromEdn& cx) {
  auto found = cx.entity_ids.find(n);
  if (found != cx.entity_ids.end()) return found->second;
  const PythonRuntime* rt = cx.runtime();
  if (!rt) return {};
  PyRef number = PyRef::steal(PyLong_FromLongLong(n));
  if (!number) return {};
  PyRef made = PyRef::steal(PyObject_CallOneArg(rt->entity_id, number.get()));
  if (made && cx.entity_ids.size() < FromEdn::kMaxShared) cx.entity_ids.emplace(n, made);
  return made;
}

// A list of `items` converted. A vector's list (`vector`) becomes part of the result as it is;
// the list of a set's or an Edn list's items is only read by the object made from it.
PyRef list_of(const Edn::Items& items, std::size_t depth, FromEdn& cx, bool vector) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  if (vector) {
    cx.untracked.push_back(list.get());
    PyObject_GC_UnTrack(list.get());
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyRef item = from_edn(items[i], depth, cx);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyRef tagged_to_python(const Edn::Tagged& t, std::size_t depth, FromEdn& cx) {
  const Edn& payload = t.value;
  if (t.tag == "bytes" && payload.is_str()) {
    cx.text_bytes += payload.as_str().size();
    auto bytes = core::hex_decode(payload.as_str());
    if (!bytes) {
      PyErr_SetString(PyExc_ValueError, std::string(core::hex_error_text(bytes.error())).c_str());
      return {};
    }
    return PyRef::steal(
        PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
  }
  if (t.tag == "inst" && payload.is_long()) return datetime_from_millis(payload.as_long());
  if (t.tag == "uuid" && payload.is_str()) {
    const PythonRuntime* rt = cx.runtime();
    if (!rt) return {};
    PyRef hex = str_from(payload.as_str());
    if (!hex) return {};
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!no_args || !kwargs || PyDict_SetItemString(kwargs.get(), "hex", hex.get()) < 0) return {};
    return PyRef::steal(PyObject_Call(rt->uuid, no_args.get(), kwargs.get()));
  }
  if (t.tag == "eid" && payload.is_long()) {
    if (payload.as_long() < 0) {
      PyErr_SetString(PyExc_ValueError, "negative entity id from native boundary");
      return {};
    }
    return entity_id_to_python(payload.as_long(), cx);
  }
  PyRef value = from_edn(payload, depth, cx);
  if (!value) return {};
  const PythonRuntime* rt = cx.runtime();
  if (!rt) return {};
  PyRef tag = str_from(t.tag);
  if (!tag) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(rt->tagged, tag.get(), value.get(), nullptr));
}

// PyDict_SetItem, with the key's hash given when known (not -1), so that a key whose class
// hashes in Python code (the value classes) is not hashed again for every map.
int set_item(PyObject* dict, PyObject* key, Py_hash_t hash, PyObject* value) {
#if PY_VERSION_HEX < 0x030C0000
  if (hash != -1) return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#endif
  (void)hash;
  return PyDict_SetItem(dict, key, value);
}

PyRef from_edn(const Edn& e, std::size_t depth, FromEdn& cx) {
  ++cx.converted;
  switch (e.kind()) {
    case Edn::Kind::Nil:
      return PyRef::borrow(Py_None);
    case Edn::Kind::Bool:
      return PyRef::borrow(e.as_bool() ? Py_True : Py_False);
    case Edn::Kind::Long:
      return PyRef::steal(PyLong_FromLongLong(e.as_long()));
    case Edn::Kind::Double:
      return PyRef::steal(PyFloat_FromDouble(e.as_double()));
    case Edn::Kind::Str:
      cx.text_bytes += e.as_str().size();
      return str_from(e.as_str());
    case Edn::Kind::Keyword:
      return keyword_to_python(e.as_keyword(), cx);
    case Edn::Kind::Symbol: {
      const PythonRuntime* rt = cx.runtime();
      if (!rt) return {};
      cx.text_bytes += e.as_symbol().size();
      PyRef arg = str_from(e.as_symbol());
      if (!arg) return {};
      return PyRef::steal(PyObject_CallOneArg(rt->symbol, arg.get()));
    }
    default:
      break;
  }
  if (too_deep(depth + 1)) return {};
  switch (e.kind()) {
    case Edn::Kind::List: {
      PyRef items = list_of(e.as_list(), depth + 1, cx, false);
      if (!items) return {};
      const PythonRuntime* rt = cx.runtime();
      if (!rt) return {};
      return PyRef::steal(PyObject_CallOneArg(rt->edn_list, items.get()));
    }
    case Edn::Kind::Vector:
      return list_of(e.as_vector(), depth + 1, cx, true);
    case Edn::Kind::Map: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [k, v] : e.as_map()) {
        Py_hash_t hash = -1;
        PyRef key = k.is_str()       ? key_str(k.as_str(), cx)
                    : k.is_keyword() ? keyword_to_python(k.as_keyword(), cx, &hash)
                                     : from_edn(k, depth + 1, cx);
        if (!key) return {};
        PyRef value = from_edn(v, depth + 1, cx);
        if (!value || set_item(dict.get(), key.get(), hash, value.get()) < 0) return {};
      }
      return dict;
    }
    case Edn::Kind::Set: {
      PyRef items = list_of(e.as_set(), depth + 1, cx, false);
      if (!items) return {};
      return PyRef::steal(PyFrozenSet_New(items.get()));
    }
    case Edn::Kind::Tagged:
      return tagged_to_python(e.as_tagged(), depth + 1, cx);
    default:
      PyErr_SetString(PyExc_SystemError, "unknown EDN variant");
      return {};
  }
}

}  // namespace

std::optional<core::Edn> python_to_edn(PyObject* object) {
  try {
    return to_edn(object, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

namespace {

bool gives_edn(PyObject* o, const Edn& e);

// Whether Keyword::parse(text) is `k`: split at the first slash when the texts before and after
// it are both non-empty, else the whole text as the name.
bool parses_to(std::string_view text, const core::Keyword& k) {
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < text.size()) {
    return k.ns && *k.ns == text.substr(0, slash) && k.name == text.substr(slash + 1);
  }
  return !k.ns && k.name == text;
}

// The text of a Keyword or Symbol object as to_edn reads it, or nullopt (nothing pending).
std::optional<std::string_view> text_of(PyObject* o, PyRef& held) {
  held = get_attr(o, Attr::Value);
  Py_ssize_t size = 0;
  const char* text =
      held && PyUnicode_Check(held.get()) ? PyUnicode_AsUTF8AndSize(held.get(), &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

// An object of exactly `cls` that to_edn takes for an instance of it: one that is not an integer
// to it first (a class given __index__).
bool is_exactly(PyObject* o, PyObject* cls) {
  return cls != nullptr && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(cls)) && !PyIndex_Check(o);
}

bool items_give(PyObject* sequence, const Edn::Items& items) {
  // Each element is held while it is matched: matching may run Python code that changes the
  // sequence, whose size is read again on every step.
  const bool list = PyList_CheckExact(sequence);
  auto size = [&] { return list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence); };
  if (static_cast<std::size_t>(size()) != items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (static_cast<std::size_t>(size()) != items.size()) return false;
    const Py_ssize_t at = static_cast<Py_ssize_t>(i);
    const PyRef item =
        PyRef::borrow(list ? PyList_GET_ITEM(sequence, at) : PyTuple_GET_ITEM(sequence, at));
    if (!gives_edn(item.get(), items[i])) return false;
  }
  return static_cast<std::size_t>(size()) == items.size();
}

// A dict gives a map of distinct keys when each of its pairs gives a different entry of it: the
// conversion then makes the same pairs, which the codec orders by key alone.
bool dict_gives(PyObject* dict, const Edn::Entries& entries) {
  constexpr std::size_t kMaxPairs = 32;
  const Py_ssize_t n = PyDict_GET_SIZE(dict);
  if (static_cast<std::size_t>(n) != entries.size() || entries.size() > kMaxPairs) return false;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].first < entries[i].first)) return false;
  }
  core::SmallVector<PyRef, 2 * kMaxPairs> items;
  hold_items(dict, items);
  std::uint32_t used = 0;  // entries matched so far, one bit each
  for (std::size_t i = 0; i < items.size(); i += 2) {
    bool found = false;
    for (std::size_t j = 0; j < entries.size() && !found; ++j) {
      if ((used >> j) & 1U) continue;
      if (gives_edn(items[i].get(), entries[j].first) &&
          gives_edn(items[i + 1].get(), entries[j].second)) {
        used |= 1U << j;
        found = true;
      }
    }
    if (!found) return false;
  }
  return PyDict_GET_SIZE(dict) == n;
}

bool gives_edn(PyObject* o, const Edn& e) {
  if (o == Py_None) return e.is_nil();
  if (Py_IS_TYPE(o, &PyBool_Type)) return e.is_bool() && e.as_bool() == (o == Py_True);
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0 && e.is_long() && e.as_long() == v;
  }
  if (PyUnicode_CheckExact(o)) {
    if (!e.is_str()) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (!text) {
      PyErr_Clear();
      return false;
    }
    return std::string_view(text, static_cast<std::size_t>(size)) == e.as_str();
  }
  // The rest is told apart by the value classes, whose tests run no Python code only while they
  // are plain classes.
  const PythonRuntime* rt = python_runtime();
  if (!rt) {
    PyErr_Clear();
    return false;
  }
  if (!rt->plain_classes) return false;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    return e.is_vector() && items_give(o, e.as_vector());
  }
  if (PyDict_CheckExact(o)) return e.is_map() && dict_gives(o, e.as_map());
  PyRef held;
  if (e.is_keyword()) {
    if (!is_exactly(o, rt->keyword)) return false;
    const auto text = text_of(o, held);
    return text && parses_to(*text, e.as_keyword());
  }
  // A Symbol is tested for after Keyword.
  if (!e.is_symbol() || !is_exactly(o, rt->symbol) ||
      PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(rt->keyword))) {
    return false;
  }
  const auto text = text_of(o, held);
  return text && *text == e.as_symbol();
}

}  // namespace

bool python_gives_edn(PyObject* object, const core::Edn& value) {
  try {
    return gives_edn(object, value);
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    return false;
  }
}

namespace {

// A result's lists are made untracked and tracked again once the value is complete. They cannot
// be garbage before the value is handed over, and a collection set off while it is being built
// (by its own allocations: a result of many rows makes many lists) would only pass over them,
// and then promote them to an older generation that later passes go over again. Made so, the
// collections during the build find nothing of ours, and the lists enter the youngest
// generation at the end, as objects just made do: a result dropped before the next collection
// is never passed over at all. The collector itself stays enabled throughout, so Python code
// that the conversion runs (the value classes) never sees it otherwise.
void settle_tracking(PyObject* made, FromEdn& cx) {
  if (made) {
    for (PyObject* list : cx.untracked) PyObject_GC_Track(list);
  }
  cx.untracked.clear();
}

PyRef convert_edn(const Edn& value, FromEdn& cx) {
  PyRef made;
  try {
    // Rows: a list each, and one for them all.
    if (value.is_vector()) cx.untracked.reserve(value.as_vector().size() + 1);
    made = from_edn(value, 0, cx);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    made = PyRef();
  }
  settle_tracking(made.get(), cx);
  return made;
}

}  // namespace

struct ResultConverter::State {
  FromEdn cx;
};

ResultConverter::ResultConverter() : state_(std::make_unique<State>()) {}

ResultConverter::~ResultConverter() = default;

PyRef ResultConverter::operator()(const ffi::CompositeValue& value) {
  if (value.is_decoded()) return convert_edn(value.value(), state_->cx);
  try {
    auto decoded = ffi::CompositeValue::from_bytes(value.to_bytes());
    if (!decoded) {
      PyErr_SetString(PyExc_ValueError, decoded.error().message().c_str());
      return {};
    }
    // Shared map keys are views into the values converted, and this one dies here.
    FromEdn cx;
    cx.rt = state_->cx.rt;
    PyRef made = convert_edn(decoded->value(), cx);
    state_->cx.converted += cx.converted;
    state_->cx.text_bytes += cx.text_bytes;
    return made;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return {};
  }
}

std::size_t ResultConverter::values_converted() const { return state_->cx.converted; }

std::size_t ResultConverter::text_bytes_converted() const { return state_->cx.text_bytes; }

PyRef edn_to_python(const core::Edn& value) {
  FromEdn cx;
  return convert_edn(value, cx);
}

PyRef datetime_from_millis(std::int64_t ms) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return {};
  // Floor division without overflow: the remainder is 0..999.
  std::int64_t seconds = ms / 1000;
  std::int64_t remainder = ms % 1000;
  if (remainder < 0) {
    seconds -= 1;
    remainder += 1000;
  }
  PyRef secs = PyRef::steal(PyLong_FromLongLong(seconds));
  if (!secs) return {};
  PyRef args = PyRef::steal(PyTuple_Pack(1, secs.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "tz", rt->utc) < 0) return {};
  PyRef fromtimestamp = PyRef::steal(PyObject_GetAttrString(rt->datetime, "fromtimestamp"));
  if (!fromtimestamp) return {};
  PyRef moment = PyRef::steal(PyObject_Call(fromtimestamp.get(), args.get(), kwargs.get()));
  if (!moment) return {};
  PyRef replace = PyRef::steal(PyObject_GetAttrString(moment.get(), "replace"));
  if (!replace) return {};
  PyRef micros = PyRef::steal(PyLong_FromLongLong(remainder * 1000));
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  PyRef replace_kwargs = PyRef::steal(PyDict_New());
  if (!micros || !no_args || !replace_kwargs ||
      PyDict_SetItemString(replace_kwargs.get(), "microsecond", micros.get()) < 0) {
    return {};
  }
  return PyRef::steal(PyObject_Call(replace.get(), no_args.get(), replace_kwargs.get()));
}

std::optional<ffi::CompositeValue> python_to_composite(PyObject* object) {
  auto edn = python_to_edn(object);
  if (!edn) return std::nullopt;
  try {
    auto composite = ffi::CompositeValue::from_edn(std::move(*edn));
    if (!composite) {
      raise_ffi_error(std::move(composite.error()));
      return std::nullopt;
    }
    return std::move(*composite);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
}

PyRef composite_to_python(const ffi::CompositeValue& value) {
  ResultConverter convert;
  return convert(value);
}

}  // namespace velsar::python
