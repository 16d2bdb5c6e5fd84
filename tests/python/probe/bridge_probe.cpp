// _velsar_bridge_probe: a test-only module that drives the asyncio bridge with work of known
// behaviour, since the product module's awaitable functions need a server. Built with the tests
// only; never installed.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <stop_token>
#include <string>
#include <vector>

#include "ffi/ffi_error.hpp"
#include "core/log.hpp"
#include "python/bridge.hpp"
#include "python/convert.hpp"
#include "python/log_events.hpp"
#include "python/raise_ffi_error.hpp"
#include "python/tls_arguments.hpp"
#include "runtime/runtime.hpp"
#include "store/cache_warning.hpp"
#include "testing/encrypted_keys.hpp"
#include "testing/key_manifest_writer.hpp"
#include "testing/store_writer.hpp"

namespace {

using velsar::ffi::FfiError;
using velsar::ffi::FfiErrorKind;
using velsar::python::Deliver;
using velsar::python::PyRef;

std::atomic<int> g_sleeps_running{0};

asio::awaitable<Deliver> noop_work() { co_return Deliver([] { return PyRef::borrow(Py_None); }); }

PyObject* noop(PyObject*, PyObject*) { return velsar::python::spawn_awaitable(noop_work()); }

// noop_on_pool(): the no-op run as local reads are run, a plain function on the blocking pool.
PyObject* noop_on_pool(PyObject*, PyObject*) {
  return velsar::python::spawn_awaitable(
      [](const std::stop_token&) { return Deliver([] { return PyRef::borrow(Py_None); }); },
      velsar::runtime::Placement::blocking_pool);
}

// throwing_on_pool(): a plain function on the blocking pool that throws a C++ exception.
PyObject* throwing_on_pool(PyObject*, PyObject*) {
  return velsar::python::spawn_awaitable(
      [](const std::stop_token&) -> Deliver { throw std::runtime_error("not run"); },
      velsar::runtime::Placement::blocking_pool);
}

// How many values held by late_drop's results are alive.
std::atomic<int> g_late_values{0};

// late_drop(late): resolves to the count of live held values while its result is built. Its
// Deliver holds a value that counts itself, and asks to be destroyed after the caller has resumed
// (destroy_after_resume) when `late` is true.
PyObject* late_drop(PyObject*, PyObject* arg) {
  const int late = PyObject_IsTrue(arg);
  if (late < 0) return nullptr;
  struct Held {
    Held() { ++g_late_values; }
    Held(Held&&) noexcept { ++g_late_values; }
    Held(const Held&) = delete;
    ~Held() { --g_late_values; }
  };
  return velsar::python::spawn_awaitable(
      [late](const std::stop_token&) {
        return Deliver([late, held = Held()] {
          if (late) velsar::python::destroy_after_resume();
          return PyRef::steal(PyLong_FromLong(g_late_values.load()));
        });
      },
      velsar::runtime::Placement::blocking_pool);
}

// late_values(): how many values held by late_drop's and worker_drop's results are alive.
PyObject* late_values(PyObject*, PyObject*) { return PyLong_FromLong(g_late_values.load()); }

// Whether the last value of worker_drop's results to go was destroyed on the thread that built
// its result: 1 yes, 0 no, -1 none has gone yet.
std::atomic<int> g_worker_drop_on_builder{-1};

// worker_drop(): as late_drop, with a Deliver that asks to be destroyed by the worker of the
// loop's next call (destroy_on_worker); resolves to the count of live held values.
PyObject* worker_drop(PyObject*, PyObject*) {
  struct Held {
    std::thread::id builder;
    Held() { ++g_late_values; }
    Held(Held&& other) noexcept : builder(other.builder) { ++g_late_values; }
    Held(const Held&) = delete;
    ~Held() {
      if (builder != std::thread::id()) {
        g_worker_drop_on_builder = builder == std::this_thread::get_id() ? 1 : 0;
      }
      --g_late_values;
    }
  };
  return velsar::python::spawn_awaitable(
      [](const std::stop_token&) {
        return Deliver([held = Held()]() mutable {
          held.builder = std::this_thread::get_id();
          velsar::python::destroy_on_worker();
          return PyRef::steal(PyLong_FromLong(g_late_values.load()));
        });
      },
      velsar::runtime::Placement::blocking_pool);
}

// worker_drop_on_builder(): g_worker_drop_on_builder, read and reset to -1.
PyObject* worker_drop_on_builder(PyObject*, PyObject*) {
  return PyLong_FromLong(g_worker_drop_on_builder.exchange(-1));
}

asio::awaitable<Deliver> throwing_work() {
  co_return Deliver([]() -> PyRef { throw std::runtime_error("not built"); });
}

// throwing(): an awaitable whose result builder throws a C++ exception.
PyObject* throwing(PyObject*, PyObject*) { return velsar::python::spawn_awaitable(throwing_work()); }

asio::awaitable<Deliver> sleep_work(double seconds) {
  struct Running {
    Running() { ++g_sleeps_running; }
    ~Running() { --g_sleeps_running; }
  } running;
  const bool slept = co_await velsar::runtime::sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  co_return Deliver([slept] { return PyRef::borrow(slept ? Py_True : Py_False); });
}

// sleep(seconds): resolves True once the time has passed.
PyObject* sleep(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  return velsar::python::spawn_awaitable(sleep_work(seconds));
}

// sleep_on_pool(seconds): as sleep, a plain function on the blocking pool that waits for its stop
// token at most that long; resolves True once the time has passed.
PyObject* sleep_on_pool(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  return velsar::python::spawn_awaitable(
      [seconds](const std::stop_token& stop) {
        ++g_sleeps_running;
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        const bool stopped = wake.wait_for(lock, stop, std::chrono::duration<double>(seconds),
                                           [] { return false; });
        --g_sleeps_running;
        return Deliver([stopped] { return PyRef::borrow(stopped ? Py_False : Py_True); });
      },
      velsar::runtime::Placement::blocking_pool);
}

// sleeps_running(): how many sleep works have not yet ended.
PyObject* sleeps_running(PyObject*, PyObject*) { return PyLong_FromLong(g_sleeps_running.load()); }

asio::awaitable<Deliver> fail_work(FfiError error) {
  co_return Deliver([error = std::move(error)]() mutable {
    velsar::python::raise_ffi_error(std::move(error));
    return PyRef();
  });
}

// fail(kind, message, grpc_code): resolves with ffi_error of that FfiError, built on the worker.
PyObject* fail(PyObject*, PyObject* args) {
  int kind = 0;
  const char* message = nullptr;
  PyObject* code = Py_None;
  if (!PyArg_ParseTuple(args, "is|O", &kind, &message, &code)) return nullptr;
  if (kind < 0 || kind >= velsar::ffi::kFfiErrorKindCount) {
    PyErr_SetString(PyExc_ValueError, "no such kind");
    return nullptr;
  }
  std::optional<std::int32_t> grpc_code;
  if (code != Py_None) grpc_code = static_cast<std::int32_t>(PyLong_AsLong(code));
  if (PyErr_Occurred()) return nullptr;
  return velsar::python::spawn_awaitable(
      fail_work(FfiError(static_cast<FfiErrorKind>(kind), message, grpc_code)));
}

asio::awaitable<Deliver> convert_work(velsar::ffi::CompositeValue value) {
  co_return Deliver([value = std::move(value)] { return velsar::python::composite_to_python(value); });
}

// convert(value): the value converted on the call, and back on the worker that finishes.
PyObject* convert(PyObject*, PyObject* value) {
  auto composite = velsar::python::python_to_composite(value);
  if (!composite) return nullptr;
  return velsar::python::spawn_awaitable(convert_work(std::move(*composite)));
}

// gives(value, other): whether the binding judges, without converting it, that `value` converts
// to what `other` converts to (python_gives_edn); None when `other` does not convert.
PyObject* gives(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  PyObject* other = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &value, &other)) return nullptr;
  auto composite = velsar::python::python_to_composite(other);
  if (!composite) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return PyBool_FromLong(velsar::python::python_gives_edn(value, composite->value()));
}

// ---- the cost of a result's Python objects, for bench/python_query_bench.py ----

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A result's tree read out into a flat sequence, so that building it again reads nothing but
// this: each list gives its size and is followed by its items; ints, floats and strs carry their
// values; anything else (a Keyword, None) is shared as it is.
struct Token {
  enum Kind : std::uint8_t { List, Int, Float, Str, Shared } kind;
  Py_ssize_t size = 0;  // List: items; Str: bytes
  long long integer = 0;
  double real = 0;
  const char* text = nullptr;  // Str: the UTF-8 kept by the str of the source tree
  PyObject* shared = nullptr;  // borrowed from the source tree
};

bool flatten(PyObject* value, std::vector<Token>& out) {
  if (PyList_CheckExact(value)) {
    out.push_back({Token::List, PyList_GET_SIZE(value)});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (!flatten(PyList_GET_ITEM(value, i), out)) return false;
    }
  } else if (PyLong_CheckExact(value)) {
    Token t{Token::Int};
    t.integer = PyLong_AsLongLong(value);
    if (t.integer == -1 && PyErr_Occurred()) return false;
    out.push_back(t);
  } else if (PyFloat_CheckExact(value)) {
    Token t{Token::Float};
    t.real = PyFloat_AS_DOUBLE(value);
    out.push_back(t);
  } else if (PyUnicode_CheckExact(value)) {
    Token t{Token::Str};
    t.text = PyUnicode_AsUTF8AndSize(value, &t.size);
    if (!t.text) return false;
    out.push_back(t);
  } else {
    Token t{Token::Shared};
    t.shared = value;
    out.push_back(t);
  }
  return true;
}

// The objects of the tokens from `at` on, made with nothing but the C API: lists made at their
// size with their items set in place, ints, floats and strs made from their values.
PyObject* build(const std::vector<Token>& tokens, std::size_t& at) {
  const Token& t = tokens[at++];
  switch (t.kind) {
    case Token::List: {
      PyObject* list = PyList_New(t.size);
      if (!list) return nullptr;
      for (Py_ssize_t i = 0; i < t.size; ++i) {
        PyObject* item = build(tokens, at);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
      }
      return list;
    }
    case Token::Int:
      return PyLong_FromLongLong(t.integer);
    case Token::Float:
      return PyFloat_FromDouble(t.real);
    case Token::Str:
      return PyUnicode_FromStringAndSize(t.text, t.size);
    case Token::Shared:
      return Py_NewRef(t.shared);
  }
  return nullptr;
}

// The minimum over `runs` of (build, drop) seconds of a result made by `make`, with the
// collector as the caller has it: a collection that the building sets off counts in its time.
template <class Make>
PyObject* time_stages(Py_ssize_t runs, Make make) {
  double best[2] = {1e9, 1e9};
  for (Py_ssize_t r = 0; r < runs; ++r) {
    const double start = seconds_now();
    PyObject* made = make();
    const double built = seconds_now();
    if (!made) return nullptr;
    Py_DECREF(made);
    const double dropped = seconds_now();
    best[0] = std::min(best[0], built - start);
    best[1] = std::min(best[1], dropped - built);
  }
  return Py_BuildValue("(dd)", best[0], best[1]);
}

// floor(value, runs): (build, drop) seconds of the same objects as `value` made with the C API
// alone from a flat copy of its contents (flatten, build), the minimum over `runs`.
PyObject* floor(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  Py_ssize_t runs = 0;
  if (!PyArg_ParseTuple(args, "On", &value, &runs)) return nullptr;
  std::vector<Token> tokens;
  if (!flatten(value, tokens)) return nullptr;
  return time_stages(runs, [&tokens] {
    std::size_t at = 0;
    return build(tokens, at);
  });
}

// conversion(value, runs): (build, drop) seconds of `value`'s Edn converted by the
// binding's result conversion on this thread, the minimum over `runs`.
PyObject* conversion(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  Py_ssize_t runs = 0;
  if (!PyArg_ParseTuple(args, "On", &value, &runs)) return nullptr;
  auto composite = velsar::python::python_to_composite(value);
  if (!composite) return nullptr;
  return time_stages(runs, [&composite] {
    return velsar::python::composite_to_python(*composite).release();
  });
}

// encode(value): the wire payload of the value as a composite value (what the engine probe of
// the query bench reads).
PyObject* encode(PyObject*, PyObject* value) {
  auto composite = velsar::python::python_to_composite(value);
  if (!composite) return nullptr;
  const std::string bytes = composite->to_bytes();
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// status_error(code, message): the FfiError of a gRPC status, raised synchronously.
PyObject* status_error(PyObject*, PyObject* args) {
  int code = 0;
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "is", &code, &message)) return nullptr;
  return velsar::python::raise_ffi_error(
      FfiError::from_status(grpc::Status(static_cast<grpc::StatusCode>(code), message)));
}

asio::awaitable<Deliver> log_work(velsar::core::LogEvent event) {
  velsar::core::emit_log(event);
  co_return Deliver([] { return PyRef::borrow(Py_None); });
}

constexpr velsar::core::LogLevel kLevels[] = {
    velsar::core::LogLevel::Trace, velsar::core::LogLevel::Debug, velsar::core::LogLevel::Info,
    velsar::core::LogLevel::Warn, velsar::core::LogLevel::Error};

// log(target, level, message, fields): emits the event from a run-time worker, then resolves.
// `level` is 0 to 4 for trace, debug, info, warn, error; `fields` a dict of str to str.
PyObject* log(PyObject*, PyObject* args) {
  const char* target = nullptr;
  int level = 0;
  const char* message = nullptr;
  PyObject* fields = nullptr;
  if (!PyArg_ParseTuple(args, "sisO!", &target, &level, &message, &PyDict_Type, &fields)) {
    return nullptr;
  }
  if (level < 0 || level >= static_cast<int>(std::size(kLevels))) {
    PyErr_SetString(PyExc_ValueError, "no such level");
    return nullptr;
  }
  velsar::core::LogEvent event{target, kLevels[level], message, {}};
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(fields, &pos, &key, &value)) {
    const char* k = PyUnicode_AsUTF8(key);
    const char* v = k ? PyUnicode_AsUTF8(value) : nullptr;
    if (!v) return nullptr;
    event.fields.push_back({k, v});
  }
  // This module carries its own copy of the binding code, so it installs its own sink.
  velsar::python::install_log_sink();
  return velsar::python::spawn_awaitable(log_work(std::move(event)));
}

asio::awaitable<Deliver> cache_warning_work(std::string message, std::string error,
                                            std::string segment_id) {
  const auto id = velsar::store::BlobId::from_hex(segment_id);
  velsar::store::warn_segment_cache(
      message.c_str(),
      velsar::store::CacheIoError::custom(velsar::store::CacheIoError::Kind::Os, error),
      id ? &*id : nullptr);
  co_return Deliver([] { return PyRef::borrow(Py_None); });
}

// segment_cache_warning(message, error, segment_id): the segment cache's own warning, emitted
// from a run-time worker as the cache emits it; then resolves. A segment_id that is not a blob
// id's hex text gives a warning without that field.
PyObject* segment_cache_warning(PyObject*, PyObject* args) {
  const char* message = nullptr;
  const char* error = nullptr;
  const char* segment_id = nullptr;
  if (!PyArg_ParseTuple(args, "sss", &message, &error, &segment_id)) return nullptr;
  velsar::python::install_log_sink();
  return velsar::python::spawn_awaitable(cache_warning_work(message, error, segment_id));
}

// tls_options(tls, tls_ca, tls_domain): None for plain channels, else (ca_pem, domain) of the
// channel settings the options become.
PyObject* tls_options(PyObject*, PyObject* args) {
  PyObject* tls = nullptr;
  PyObject* ca = nullptr;
  PyObject* domain = nullptr;
  if (!PyArg_ParseTuple(args, "OOO", &tls, &ca, &domain)) return nullptr;
  auto options = velsar::python::tls_options_from_python(tls, ca, domain);
  if (!options) return nullptr;
  if (!*options) Py_RETURN_NONE;
  velsar::protocol::TlsConfig config = std::move(**options).into_config();
  PyRef pem = config.ca_certificate_pem
                  ? PyRef::steal(PyBytes_FromStringAndSize(
                        config.ca_certificate_pem->data(),
                        static_cast<Py_ssize_t>(config.ca_certificate_pem->size())))
                  : PyRef::borrow(Py_None);
  PyRef name = config.domain_name ? PyRef::steal(PyUnicode_FromString(config.domain_name->c_str()))
                                  : PyRef::borrow(Py_None);
  if (!pem || !name) return nullptr;
  return PyTuple_Pack(2, pem.get(), name.get());
}

// publish_key_manifest(store_root, database, kek): writes the key manifest of fresh storage keys
// wrapped under `kek` as the database's "keys:" root of the file-system store at `store_root`,
// as the transactor does for an encrypted database.
PyObject* publish_key_manifest(PyObject*, PyObject* args) {
  const char* root = nullptr;
  const char* database = nullptr;
  const char* kek = nullptr;
  if (!PyArg_ParseTuple(args, "sss", &root, &database, &kek)) return nullptr;
  auto kek_id = velsar::crypt::KeyId::create(kek);
  auto writer = velsar::standin::FsStoreWriter::create(root);
  if (!kek_id || !writer) {
    PyErr_SetString(PyExc_ValueError, "bad key id or store root");
    return nullptr;
  }
  auto keys = velsar::standin::make_encrypted_keys(*kek_id, 1, {1});
  if (!writer->put_root(std::string("keys:") + database,
                        velsar::standin::write_key_manifest(keys.manifest))) {
    PyErr_SetString(PyExc_OSError, "cannot write the key manifest");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"publish_key_manifest", publish_key_manifest, METH_VARARGS, nullptr},
    {"tls_options", tls_options, METH_VARARGS, nullptr},
    {"log", log, METH_VARARGS, nullptr},
    {"segment_cache_warning", segment_cache_warning, METH_VARARGS, nullptr},
    {"noop", noop, METH_NOARGS, nullptr},
    {"noop_on_pool", noop_on_pool, METH_NOARGS, nullptr},
    {"late_drop", late_drop, METH_O, nullptr},
    {"late_values", late_values, METH_NOARGS, nullptr},
    {"worker_drop", worker_drop, METH_NOARGS, nullptr},
    {"worker_drop_on_builder", worker_drop_on_builder, METH_NOARGS, nullptr},
    {"throwing", throwing, METH_NOARGS, nullptr},
    {"throwing_on_pool", throwing_on_pool, METH_NOARGS, nullptr},
    {"sleep", sleep, METH_O, nullptr},
    {"sleep_on_pool", sleep_on_pool, METH_O, nullptr},
    {"sleeps_running", sleeps_running, METH_NOARGS, nullptr},
    {"fail", fail, METH_VARARGS, nullptr},
    {"convert", convert, METH_O, nullptr},
    {"gives", gives, METH_VARARGS, nullptr},
    {"encode", encode, METH_O, nullptr},
    {"floor", floor, METH_VARARGS, nullptr},
    {"conversion", conversion, METH_VARARGS, nullptr},
    {"status_error", status_error, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_velsar_bridge_probe", "", 0, kMethods,
                       nullptr,               nullptr,                nullptr, nullptr};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__velsar_bridge_probe() { return PyModuleDef_Init(&kModule); }
