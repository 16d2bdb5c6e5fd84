// Builders of Subscribe stream items for the connection's tests: handshakes over a small schema,
// transaction reports from datoms, heartbeats.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "core/datom.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "core/idents.hpp"
#include "testing/grpc_test_server.hpp"
#include "testing/wire_encoders.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::peer::test {

// Attribute 100 ":person/name" (a string) and, when `with_age`, 101 ":person/age" (a long).
inline std::string person_schema(bool with_age = false) {
  core::Attribute name;
  name.id = 100;
  name.value_type = core::ValueType::Str;
  // An attribute carries only its id and value type; its name travels separately in the ident
  // list. The two lists must therefore grow together, as the `with_age` branch does for 101.
  std::vector<core::Attribute> attrs = {name};
  std::vector<standin::IdentPair> idents = {{core::Keyword::parse("person/name"), 100}};
  if (with_age) {
    core::Attribute age;
    age.id = 101;
    age.value_type = core::ValueType::Long;
    attrs.push_back(age);
    idents.push_back({core::Keyword::parse("person/age"), 101});
  }
  return standin::encode_schema(attrs, idents);
}

// A heartbeat interval of 0 announces no heartbeats, so a connection without a timeout setting of
// its own gets no read deadline from this handshake.
inline v1::SubscribeItem handshake_item(std::uint64_t basis_t, std::string schema = person_schema(),
                                        std::uint64_t heartbeat_ms = 0) {
  v1::SubscribeItem item;
  auto* h = item.mutable_handshake();
  h->set_basis_t(basis_t);
  h->set_schema(std::move(schema));
  h->set_heartbeat_interval_ms(heartbeat_ms);
  return item;
}

// The payload goes in as raw bytes and is not checked, so a test can also build a report that does
// not decode, such as one holding just "\xff".
inline v1::SubscribeItem report_item(std::uint64_t t, std::int64_t tx_instant,
                                     std::string datoms_payload) {
  v1::SubscribeItem item;
  auto* r = item.mutable_tx_report();
  r->set_t(t);
  r->set_tx_instant(tx_instant);
  r->set_datoms(std::move(datoms_payload));
  return item;
}

inline std::string datoms_payload(std::span<const core::Datom> datoms,
                                  const core::KeywordInterner& interner = {}) {
  return standin::encode_datoms(datoms, interner).value();
}

// Transaction t naming entity `e` `name` (attribute 100).
inline v1::SubscribeItem name_report(std::uint64_t t, core::EntityId e, std::string_view name) {
  // The datom's transaction entity is derived from the same `t` as the report, so the two agree.
  // The final `true` marks an assertion.
  const core::Datom d{e, 100, core::Value::of_str(name), core::tx_entity_id(t), true};
  // The instant is 1000 + t, so transaction 2 carries 1002 and later transactions get later
  // instants. The span covers the one local datom, which is encoded to a string before this
  // function returns.
  return report_item(t, 1000 + static_cast<std::int64_t>(t), datoms_payload({&d, 1}));
}

inline v1::SubscribeItem heartbeat_item(std::uint64_t basis_t = 0) {
  v1::SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(basis_t);
  return item;
}

// Reports an index basis only; the item carries no datoms and no schema.
inline v1::SubscribeItem index_basis_item(std::uint64_t t) {
  v1::SubscribeItem item;
  item.mutable_index_basis()->set_index_basis_t(t);
  return item;
}

// A scripted Subscribe reply: `items` in order, then `status`.
inline velsar::standin::Script stream_of(const std::vector<v1::SubscribeItem>& items,
                                         grpc::Status status = grpc::Status::OK) {
  velsar::standin::Script script;
  // The script holds serialized messages, so `items` may go out of scope once this returns. An
  // empty `items` gives a stream that ends with `status` straight away, which is how tests refuse
  // a subscription.
  for (const auto& item : items) script.messages.push_back(item.SerializeAsString());
  script.status = std::move(status);
  return script;
}

// The basis a recorded Subscribe call asked from; the request must be protocol version 2.
inline std::uint64_t requested_basis(const velsar::standin::ReceivedCall& call) {
  v1::SubscribeRequest request;
  // EXPECT is used because gtest's ASSERT macros work only in functions returning void. After a
  // failed parse the test is marked failed and the caller still gets a number.
  EXPECT_TRUE(request.ParseFromString(call.request));
  EXPECT_EQ(request.protocol_version(), 2u);
  return request.basis_t();
}

}  // namespace velsar::peer::test
