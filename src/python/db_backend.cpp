/*
 * Serves the reads of one DbHandle to Python as awaitables. Each method unpacks its arguments,
 * derives a handle for the requested view and converts the rest to C++ values while the
 * interpreter lock is held, so a bad argument raises at the call. It then gives spawn_awaitable
 * either a plain callable or a coroutine, depending on the placement. The work owns its handle and
 * values, so it needs neither self nor the caller's objects. Its outcome is a Deliver, which makes
 * the Python objects later, on the loop's thread.
 */
#include "python/db_backend.hpp"

#include <array>
#include <new>
#include <string>
#include <string_view>

#include "python/args.hpp"
#include "python/arg_values.hpp"
#include "python/awaitable_result.hpp"
#include "python/bridge.hpp"
#include "python/class_builder.hpp"
#include "python/convert.hpp"
#include "python/python_runtime.hpp"

namespace velsar::python {

namespace {

using Object = HandleObject<ffi::DbHandle>;

const ffi::DbHandle& handle_of(PyObject* self) { return python::handle_of<ffi::DbHandle>(self); }

PyObject* database_name(PyObject* self, void*) {
  // The str copies the bytes, so the reference into the handle is needed only during this call.
  // Passing the size keeps a name with an embedded NUL whole.
  const std::string& name = handle_of(self).database_name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// Attribute `name` of `object`, read by a name made once as an interned str and kept for the life
// of the process (the interpreter lock guards `slot`): a read finds the key by identity instead of
// making, hashing and comparing a new str on every call.
PyRef get_attr(PyObject* object, PyObject*& slot, const char* name) {
  // A failed intern leaves the slot null with the exception set, so the next call simply tries
  // again.
  if (!slot) slot = PyUnicode_InternFromString(name);
  if (!slot) return {};
  return PyRef::steal(PyObject_GetAttr(object, slot));
}

PyObject* g_kind_name = nullptr;
// Shared by two readers: the `value` of a view and the `value` of an index argument.
PyObject* g_value_name = nullptr;

// The handle a read through `view` uses, or nullopt with the exception set.
std::optional<ffi::DbHandle> db_for_view(const ffi::DbHandle& own, PyObject* view) {
  PyRef kind = get_attr(view, g_kind_name, "kind");
  if (!kind) return std::nullopt;
  if (!PyUnicode_Check(kind.get())) {
    PyErr_Format(PyExc_TypeError, "view kind must be str, not %.200s", Py_TYPE(kind.get())->tp_name);
    return std::nullopt;
  }
  // Read for every kind, before the kind is examined: a view lacking `value` raises even when it
  // is "current" or "history", which don't use it.
  PyRef value = get_attr(view, g_value_name, "value");
  if (!value) return std::nullopt;
  Py_ssize_t size = 0;
  // The buffer belongs to the str, so `k` is valid only while `kind` is held. A str with no UTF-8
  // form, such as a lone surrogate, fails here with the exception set.
  const char* text = PyUnicode_AsUTF8AndSize(kind.get(), &size);
  if (!text) return std::nullopt;
  const std::string_view k(text, static_cast<std::size_t>(size));

  if (k == "current") return own;
  // Empty only until a branch below fills it. Each branch that doesn't return assigns it, so it
  // can be dereferenced afterwards without a check of the optional itself.
  std::optional<ffi::FfiResult<ffi::DbHandle>> made;
  if (k == "as_of" || k == "since") {
    auto t = u64_arg("value", value.get());
    if (!t) return std::nullopt;
    made = k == "as_of" ? own.as_of(*t) : own.since(*t);
  } else if (k == "history") {
    // Like "current", this kind ignores `value`, whatever its type.
    made = own.history();
  } else if (k == "as_of_instant" || k == "since_instant") {
    // Instants are signed, unlike the unsigned `t` above, so a time before 1970 can be expressed:
    // -1000 is one second before the epoch.
    auto ms = i64_arg("value", value.get());
    if (!ms) return std::nullopt;
    made = k == "as_of_instant" ? own.as_of_instant(*ms) : own.since_instant(*ms);
  } else {
    PyErr_Format(PyExc_ValueError, "unknown database view: %U", kind.get());
    return std::nullopt;
  }
  // Two layers: `*made` is the result, tested for an error here, and `**made` is the handle inside
  // it.
  if (!*made) {
    raise_ffi_error(std::move(made->error()));
    return std::nullopt;
  }
  return std::move(**made);
}

// A tuple (or tuple subclass) argument's elements converted in order.
std::optional<std::vector<ffi::CompositeValue>> tuple_arg(const char* name, PyObject* value) {
  if (!PyTuple_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be tuple, not %.200s", name,
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  return std::vector<ffi::CompositeValue>();
}

// REQUIRES: `tuple` passed tuple_arg, since the size and item macros check nothing. The items are
// borrowed; the caller's hold on the immutable tuple keeps them alive even while a conversion runs
// Python code. The first item that fails ends the loop with its exception set, and the items
// already converted are dropped. An empty tuple gives an empty vector.
std::optional<std::vector<ffi::CompositeValue>> convert_items(PyObject* tuple) {
  std::vector<ffi::CompositeValue> out;
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = python_to_composite(PyTuple_GET_ITEM(tuple, i));
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// Accepts a str or an object whose `value` is a str, such as an enum member. `text` starts as the
// argument itself and is replaced when `value` can be read, so "eavt" stays as it is and a member
// with value "eavt" gives that str. Only AttributeError means there is no `value`; another
// exception from the read is passed on.
std::optional<core::Index> index_arg(PyObject* index) {
  PyRef text = PyRef::borrow(index);
  PyRef value = get_attr(index, g_value_name, "value");
  if (value) {
    text = value;
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    return std::nullopt;
  }
  // The type named is that of the text finally chosen: for the int 3, int itself; for an object
  // whose `value` is None, NoneType.
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "argument 'index' must be str or have a str value, not %.200s",
                 Py_TYPE(text.get())->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!chars) return std::nullopt;
  const std::string_view name(chars, static_cast<std::size_t>(size));
  static constexpr std::array<std::pair<std::string_view, core::Index>, 4> kIndexes = {{
      {"eavt", core::Index::Eavt},
      {"aevt", core::Index::Aevt},
      {"avet", core::Index::Avet},
      {"vaet", core::Index::Vaet},
  }};
  // The match is exact and case-sensitive: "avet" is found, "AVET" ends in the ValueError below.
  for (const auto& [n, i] : kIndexes) {
    if (n == name) return i;
  }
  PyErr_Format(PyExc_ValueError, "unknown datom index: %U", text.get());
  return std::nullopt;
}

// ---- the awaited work ----

// Each read is awaited on the run time when it waits on the network, and run as one plain call
// on the blocking pool when it reads in process (DbHandle::read_placement); both end in the same
// Deliver.

// A result converted from fewer than this many values, holding less than this much text, has its
// C++ value destroyed by the worker of the loop's next call (destroy_on_worker), off the loop's
// thread and without freeing memory into the heap of the thread that is making the next result;
// a larger one, which would stay alive until that call, is destroyed after the caller has
// resumed (destroy_after_resume).
constexpr std::size_t kValuesGivenBack = 16384;
constexpr std::size_t kTextBytesGivenBack = 1 << 20;

// The Python form of a read's result, on the loop's thread.
PyRef result_to_python(const ffi::CompositeValue& value) {
  // A converter for this result alone, so its counts start at zero and measure just this value.
  ResultConverter convert;
  PyRef made = convert(value);
  if (made) {
    // Reaching either limit is enough. Ten values with 1048576 bytes of text count as large, and
    // so do 16384 small integers; 16383 values with 1048575 bytes don't. A failed conversion asks
    // for neither kind of destruction and hands on the null PyRef.
    if (convert.values_converted() >= kValuesGivenBack ||
        convert.text_bytes_converted() >= kTextBytesGivenBack) {
      destroy_after_resume();
    } else {
      destroy_on_worker();
    }
  }
  return made;
}

// Runs where the read ended, so it makes no Python object: the value is moved into the closure,
// and result_to_python runs when the Deliver is called. The closure owns the value, which
// therefore outlives the converter reading it.
Deliver deliver_query(ffi::FfiResult<ffi::QueryResult> result) {
  if (!result) return deliver_error(std::move(result.error()));
  return Deliver([value = std::move(result->value)] { return result_to_python(value); });
}

// The parameters are taken by value so that they live in the coroutine's frame. The method that
// spawns this returns before the read is done, and a reference to one of its locals would dangle
// at the first suspension.
asio::awaitable<Deliver> query_work(ffi::DbHandle handle, ffi::CompositeValue query,
                                    std::vector<ffi::CompositeValue> inputs,
                                    std::optional<std::uint64_t> fuel) {
  co_return deliver_query(co_await handle.query(std::move(query), std::move(inputs), fuel));
}

Deliver deliver_pull(ffi::FfiResult<ffi::CompositeValue> result) {
  if (!result) return deliver_error(std::move(result.error()));
  return Deliver([value = std::move(*result)] { return result_to_python(value); });
}

asio::awaitable<Deliver> pull_work(ffi::DbHandle handle, ffi::CompositeValue pattern,
                                   ffi::CompositeValue entity) {
  co_return deliver_pull(co_await handle.pull(std::move(pattern), std::move(entity)));
}

// One converter serves the whole list, so entity ids and str map keys that recur in different
// datoms become shared objects. It requires the values to outlive it, which holds because the
// Deliver's closure owns `datoms`. Any failure returns a null PyRef and drops the partial list.
PyRef datoms_to_python(const std::vector<ffi::Datom>& datoms) {
  const PythonRuntime* rt = python_runtime();
  if (!rt) return {};
  // Grown by append rather than presized, so the list has no empty slots while converting a value
  // or constructing a datom runs Python code.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  ResultConverter convert;
  for (const ffi::Datom& d : datoms) {
    PyRef v = convert(d.v);
    if (!v) return {};
    PyRef e = PyRef::steal(PyLong_FromUnsignedLongLong(d.e));
    PyRef a = PyRef::steal(PyLong_FromUnsignedLongLong(d.a));
    PyRef tx = PyRef::steal(PyLong_FromUnsignedLongLong(d.tx));
    if (!e || !a || !tx) return {};
    // Positional order: e, a, v, tx, added. The call borrows these pointers and the PyRefs above
    // keep them alive; the two bool constants need no reference of their own here.
    PyObject* args[] = {e.get(), a.get(), v.get(), tx.get(), d.added ? Py_True : Py_False};
    PyRef datom = PyRef::steal(PyObject_Vectorcall(rt->datom, args, 5, nullptr));
    if (!datom || PyList_Append(list.get(), datom.get()) < 0) return {};
  }
  return list;
}

Deliver deliver_datoms(ffi::FfiResult<std::vector<ffi::Datom>> result) {
  if (!result) return deliver_error(std::move(result.error()));
  return Deliver([datoms = std::move(*result)] { return datoms_to_python(datoms); });
}

asio::awaitable<Deliver> datoms_work(ffi::DbHandle handle, core::Index index,
                                     std::vector<ffi::CompositeValue> components,
                                     std::uint64_t limit) {
  co_return deliver_datoms(co_await handle.datoms(index, std::move(components), limit));
}

Deliver deliver_stats(ffi::FfiResult<client::StatsReport> result) {
  if (!result) return deliver_error(std::move(result.error()));
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
  // from.
  return Deliver([stats = *result]() -> PyRef {
    const PythonRuntime* rt = python_runtime();
    if (!rt) return {};
    // Each K reads an unsigned long long from the variable arguments, where nothing converts a
    // mismatched type; hence the casts. The order must match the parameters of the class called.
    return PyRef::steal(PyObject_CallFunction(rt->db_stats, "KKKK",
                                              static_cast<unsigned long long>(stats.basis_t),
                                              static_cast<unsigned long long>(stats.datom_count),
                                              static_cast<unsigned long long>(stats.entity_count),
                                              static_cast<unsigned long long>(stats.attribute_count)));
  });
}

asio::awaitable<Deliver> stats_work(ffi::DbHandle handle) {
  co_return deliver_stats(co_await handle.stats());
}

// ---- the methods ----

PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames = {"view", "query", "args", "fuel"};
  std::array<PyObject*, 4> v{};
  // The numbers are the count of names and how many of them are required: 4 and 3, so `fuel` alone
  // may be left out.
  if (!unpack_args({"query", kNames, 4, 3}, args, nargs, kwnames, v)) return nullptr;
  // Settles only the type, before any attribute of the view is read; the elements wait for
  // convert_items below. With a list for `args` and an invalid view, the error is the one about
  // `args`.
  if (!tuple_arg("args", v[2])) return nullptr;
  // An optional within an optional: the outer one is empty on failure, the inner one when no fuel
  // was given. Only the inner one travels on to the read.
  auto fuel = optional_u64_arg("fuel", v[3]);
  if (!fuel) return nullptr;
  auto handle = db_for_view(handle_of(self), v[0]);
  if (!handle) return nullptr;
  auto q = python_to_composite(v[1]);
  if (!q) return nullptr;
  auto inputs = convert_items(v[2]);
  if (!inputs) return nullptr;
  // Asked of the view's handle, not of self's, and before that handle is moved into the work.
  const runtime::Placement where = handle->read_placement();
  if (where == runtime::Placement::blocking_pool) {
    // `mutable` lets the call move its captures into the read, so the callable is good for one run
    // only. The stop token is passed on to the read itself.
    return spawn_awaitable(
        [handle = std::move(*handle), q = std::move(*q), inputs = std::move(*inputs),
         fuel = *fuel](const std::stop_token& stop) mutable {
          return deliver_query(handle.query_now(std::move(q), std::move(inputs), fuel, stop));
        },
        where);
  }
  return spawn_awaitable(
      query_work(std::move(*handle), std::move(*q), std::move(*inputs), *fuel), where);
}

PyObject* pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames = {"view", "pattern", "entity"};
  std::array<PyObject*, 3> v{};
  if (!unpack_args({"pull", kNames, 3, 3}, args, nargs, kwnames, v)) return nullptr;
  auto handle = db_for_view(handle_of(self), v[0]);
  if (!handle) return nullptr;
  // A pattern that gives one the backend keeps parsed is not converted: the kept parse stands
  // for it.
  PyObject* const pattern_object = v[1];
  // python_gives_edn never raises and answers false when unsure, so a missed match costs only a
  // conversion: a pattern containing a float is never matched and takes the ordinary path.
  ffi::PullPlan plan = handle->pull_plan(
      [pattern_object](const core::Edn& kept) { return python_gives_edn(pattern_object, kept); });
  std::optional<ffi::CompositeValue> pattern;
  if (!plan.kept) {
    pattern = python_to_composite(v[1]);
    if (!pattern) return nullptr;
  }
  auto entity = python_to_composite(v[2]);
  if (!entity) return nullptr;
  // Where the pull runs is settled after the conversion, which may run the caller's code; a
  // pattern no kept parse matched is looked up (and kept) by the pull itself.
  const runtime::Placement where = plan.kept ? plan.where : handle->read_placement();
  // This branch must return before the code below: `pattern` is still empty when a kept parse was
  // found, and both remaining paths dereference it. The kept parse always takes the plain-call
  // form, run at the placement the plan chose.
  if (plan.kept) {
    return spawn_awaitable(
        [handle = std::move(*handle), kept = std::move(*plan.kept),
         entity = std::move(*entity)](const std::stop_token& stop) mutable {
          return deliver_pull(handle.pull_now(kept, std::move(entity), stop));
        },
        where);
  }
  if (where == runtime::Placement::blocking_pool) {
    return spawn_awaitable(
        [handle = std::move(*handle), pattern = std::move(*pattern),
         entity = std::move(*entity)](const std::stop_token& stop) mutable {
          return deliver_pull(handle.pull_now(std::move(pattern), std::move(entity), stop));
        },
        where);
  }
  return spawn_awaitable(
      pull_work(std::move(*handle), std::move(*pattern), std::move(*entity)), where);
}

PyObject* datoms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames = {"view", "index", "components", "limit"};
  std::array<PyObject*, 4> v{};
  if (!unpack_args({"datoms", kNames, 4, 4}, args, nargs, kwnames, v)) return nullptr;
  if (!tuple_arg("components", v[2])) return nullptr;
  // The limit is judged before the view and the index, so with both a bad limit and an unknown
  // index the caller sees the limit's error. Components are converted last.
  auto limit = u64_arg("limit", v[3]);
  if (!limit) return nullptr;
  auto handle = db_for_view(handle_of(self), v[0]);
  if (!handle) return nullptr;
  auto index = index_arg(v[1]);
  if (!index) return nullptr;
  auto components = convert_items(v[2]);
  if (!components) return nullptr;
  const runtime::Placement where = handle->read_placement();
  if (where == runtime::Placement::blocking_pool) {
    return spawn_awaitable(
        [handle = std::move(*handle), index = *index, components = std::move(*components),
         limit = *limit](const std::stop_token& stop) mutable {
          return deliver_datoms(handle.datoms_now(index, std::move(components), limit, stop));
        },
        where);
  }
  return spawn_awaitable(
      datoms_work(std::move(*handle), *index, std::move(*components), *limit), where);
}

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames = {"view"};
  std::array<PyObject*, 1> v{};
  if (!unpack_args({"stats", kNames, 1, 1}, args, nargs, kwnames, v)) return nullptr;
  auto handle = db_for_view(handle_of(self), v[0]);
  if (!handle) return nullptr;
  const runtime::Placement where = handle->read_placement();
  if (where == runtime::Placement::blocking_pool) {
    return spawn_awaitable(
        [handle = std::move(*handle)](const std::stop_token& stop) {
          // Nothing is moved out of the closure here, so unlike the other reads it need not be
          // mutable.
          return deliver_stats(handle.stats_now(stop));
        },
        where);
  }
  return spawn_awaitable(stats_work(std::move(*handle)), where);
}

// A METH_FASTCALL | METH_KEYWORDS function takes four parameters, while PyCFunction is declared
// with two. CPython casts it back according to the flags, so a method wrapped here must carry
// exactly those flags in kMethods. The step through void (*)() keeps compilers from warning about
// the mismatched cast.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The null setter makes the attribute read-only: assigning to it raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"database_name", database_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython parses the text up to the "--" line as the signature shown by inspect, leaving the
// docstring empty. The parameter names and defaults are written by hand, so they must be kept in
// step with each method's kNames and required count. The table must stay in static storage,
// because method objects point into it.
PyMethodDef kMethods[] = {
    {"query", fastcall<query>(), METH_FASTCALL | METH_KEYWORDS,
     "query($self, view, query, args, fuel=None)\n--\n\n"},
    {"pull", fastcall<pull>(), METH_FASTCALL | METH_KEYWORDS,
     "pull($self, view, pattern, entity)\n--\n\n"},
    {"datoms", fastcall<datoms>(), METH_FASTCALL | METH_KEYWORDS,
     "datoms($self, view, index, components, limit)\n--\n\n"},
    {"stats", fastcall<stats>(), METH_FASTCALL | METH_KEYWORDS, "stats($self, view)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The methods are absent because build_class receives kMethods separately.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_object_dealloc<ffi::DbHandle>)},
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Calling the class from Python raises TypeError, so no instance arises that way without a handle
// for handle_of to find. Without Py_TPFLAGS_BASETYPE it can't be subclassed either.
PyType_Spec kSpec = {
    "velsar._velsar._DbBackend",
    sizeof(Object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

// The static keeps the reference, so callers get a borrowed one and must not release it. A failed
// build leaves it null, and the next call tries again. The interpreter lock guards the check and
// the assignment.
PyObject* db_backend_type() {
  static PyObject* type = nullptr;
  if (!type) type = build_class(&kSpec, kMethods);
  return type;
}

PyRef new_db_backend(ffi::DbHandle handle) {
  return new_handle_object(db_backend_type(), std::move(handle));
}

}  // namespace velsar::python
