/*
 * Turns Python call arguments into C++ values and starts asynchronous work that opens a peer
 * connection or finds the name of a storage backend. An entry point unpacks its arguments into an
 * array of slots, converts them one by one, and stops at the first failure with nullptr and the
 * Python exception set. The converted values then move into a coroutine given to spawn_awaitable.
 * The coroutine ends in a Deliver, a callable that makes the Python result or carries the error.
 */
#include "python/connect_functions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ffi/handles.hpp"
#include "ffi/storage_discovery.hpp"
#include "python/arg_values.hpp"
#include "python/args.hpp"
#include "python/awaitable_result.hpp"
#include "python/bridge.hpp"
#include "python/peer_backend.hpp"
#include "python/tls_arguments.hpp"

namespace velsar::python {

namespace {

// The memory budget of a segment cache given no budget: the capacity, at most 64 MiB.
constexpr std::uint64_t kDefaultCacheMemoryBytes = 67'108'864;

// Success and failure both leave as a Deliver, so an error from the connection is a returned value
// here, not a C++ exception.
asio::awaitable<Deliver> connect_work(asio::awaitable<ffi::FfiResult<ffi::PeerHandle>> connect) {
  auto handle = co_await std::move(connect);
  if (!handle) co_return deliver_error(std::move(handle.error()));
  // The backend object is made when the Deliver is called, not in this coroutine. The lambda is
  // mutable because it gives its handle away, so it can yield a backend only once.
  co_return Deliver(
      [handle = std::move(*handle)]() mutable { return new_peer_backend(std::move(handle)); });
}

asio::awaitable<Deliver> discover_work(ffi::StorageDiscovery discovery) {
  auto name = co_await ffi::discover_storage_backend(std::move(discovery));
  if (!name) co_return deliver_error(std::move(name.error()));
  // The closure holds the name by value, since the coroutine's local is gone once the Deliver has
  // been returned.
  co_return Deliver([name = *name] {
    return PyRef::steal(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  });
}

// The arguments the three functions share, after the first one: database and the TLS options.
struct CommonArgs {
  std::string database;
  std::optional<std::string> token;
  std::optional<ffi::ClientTlsOptions> tls;
};

// v[1..5] = database, token, tls, tls_ca, tls_domain.
std::optional<CommonArgs> common_args(std::span<PyObject*> v) {
  auto database = str_arg("database", v[1]);
  if (!database) return std::nullopt;
  // The result has two layers: an empty outer optional means the conversion failed, an empty inner
  // one that there is no token.
  auto token = optional_str_arg("token", v[2]);
  if (!token) return std::nullopt;
  auto tls = tls_options_from_python(v[3], v[4], v[5]);
  if (!tls) return std::nullopt;
  return CommonArgs{std::move(*database), std::move(*token), std::move(*tls)};
}

}  // namespace

PyObject* connect_remote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 6> kNames = {"endpoint", "database", "token",
                                                        "tls",      "tls_ca",   "tls_domain"};
  // Value-initialised to null, which is how the check for a missing database below recognises an
  // omitted argument.
  std::array<PyObject*, 6> v{};
  if (!unpack_args({"connect_remote", kNames, 1, 1}, args, nargs, kwnames, v)) return nullptr;
  if (!v[1]) {
    PyErr_SetString(PyExc_TypeError,
                    "connect_remote() missing required keyword-only argument: 'database'");
    return nullptr;
  }
  auto endpoint = str_arg("endpoint", v[0]);
  if (!endpoint) return nullptr;
  auto common = common_args(v);
  if (!common) return nullptr;
  return spawn_awaitable(connect_work(ffi::PeerHandle::connect_remote(
      std::move(*endpoint), std::move(common->database), std::move(common->token),
      std::move(common->tls))));
}

PyObject* connect_local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first six names must keep this order, because common_args reads slots 1 to 5 by position;
  // new options belong after them.
  static constexpr std::array<const char*, 10> kNames = {
      "endpoints",      "database",
      "token",          "tls",
      "tls_ca",         "tls_domain",
      "direct_storage", "segment_cache_directory",
      "segment_cache_capacity_bytes", "segment_cache_memory_bytes"};
  std::array<PyObject*, 10> v{};
  if (!unpack_args({"connect_local", kNames, 1, 1}, args, nargs, kwnames, v)) return nullptr;
  if (!v[1]) {
    PyErr_SetString(PyExc_TypeError,
                    "connect_local() missing required keyword-only argument: 'database'");
    return nullptr;
  }
  auto endpoints = str_list_arg("endpoints", v[0]);
  if (!endpoints) return nullptr;
  auto common = common_args(v);
  if (!common) return nullptr;
  auto direct = bool_arg("direct_storage", v[6], false);
  if (!direct) return nullptr;
  auto directory = optional_str_arg("segment_cache_directory", v[7]);
  if (!directory) return nullptr;
  auto capacity = optional_u64_arg("segment_cache_capacity_bytes", v[8]);
  if (!capacity) return nullptr;
  auto memory = optional_u64_arg("segment_cache_memory_bytes", v[9]);
  if (!memory) return nullptr;

  std::optional<store::SegmentCacheConfig> cache;
  // Presence is tested, not value: a capacity of 0 without a directory is still an error.
  if (!*directory && (*capacity || *memory)) {
    PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
    return nullptr;
  }
  if (*directory) {
    if (!*capacity) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires both a directory and capacity");
      return nullptr;
    }
    // Without an explicit budget, a capacity of 10,000,000 gives 10,000,000 and one of
    // 1,000,000,000 gives 67,108,864. An explicit budget is taken as it is, even above the
    // capacity.
    const std::uint64_t budget = *memory ? **memory : std::min(**capacity, kDefaultCacheMemoryBytes);
    // Tested after the capacity, so a call lacking both is told about the capacity first.
    if (!*direct) {
      PyErr_SetString(PyExc_ValueError, "segment cache requires direct_storage=True");
      return nullptr;
    }
    cache = store::SegmentCacheConfig{std::move(**directory), **capacity, budget};
  }
  std::optional<ffi::StorageRequest> storage;
  // A cache exists only if direct is true, so none is dropped here. Direct storage without a
  // directory still makes a request, with an empty cache.
  if (*direct) storage = ffi::StorageRequest{std::move(cache)};
  return spawn_awaitable(connect_work(ffi::PeerHandle::connect_local(
      std::move(*endpoints), std::move(common->database), std::move(common->token),
      std::move(common->tls), std::move(storage))));
}

PyObject* discover_storage_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static constexpr std::array<const char*, 6> kNames = {"endpoints", "database", "token",
                                                        "tls",       "tls_ca",   "tls_domain"};
  std::array<PyObject*, 6> v{};
  if (!unpack_args({"_discover_storage_backend", kNames, 1, 1}, args, nargs, kwnames, v)) {
    return nullptr;
  }
  if (!v[1]) {
    PyErr_SetString(
        PyExc_TypeError,
        "_discover_storage_backend() missing required keyword-only argument: 'database'");
    return nullptr;
  }
  auto endpoints = str_list_arg("endpoints", v[0]);
  if (!endpoints) return nullptr;
  auto common = common_args(v);
  if (!common) return nullptr;
  // Owns the converted arguments, and discover_work takes it by value, so nothing refers to this
  // function's locals after it returns.
  ffi::StorageDiscovery discovery{std::move(*endpoints), std::move(common->database),
                                  std::move(common->token), std::move(common->tls)};
  return spawn_awaitable(discover_work(std::move(discovery)));
}

}  // namespace velsar::python
