// The stand-in server with a way to connect a peer handle to it, for the handle and discovery
// tests, and a helper that runs a binding operation to its end on the run time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ffi/handles.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/stand_in_server.hpp"

namespace velsar::ffi::test {

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` to its end on the run time and returns its result.
template <class T>
T await(asio::awaitable<T> op) {
  return std::move(*runtime::support::block_on(boxed(std::move(op))));
}

class ServerFixture : public velsar::test::StandInServerFixture {
 protected:
  PeerHandle connect(std::optional<StorageRequest> storage = std::nullopt) {
    auto h = await(PeerHandle::connect_local({server->endpoint()}, "db", std::nullopt,
                                             std::nullopt, std::move(storage)));
    if (!h) {
      ADD_FAILURE() << h.error().message();
      std::abort();
    }
    return std::move(*h);
  }
};

}  // namespace velsar::ffi::test
