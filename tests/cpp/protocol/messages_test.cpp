// The velsar.v1 schema as the outside services see it: field numbers, presence on the wire,
// the oneof groups, and the method paths.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/codec.hpp"
#include "tests/cpp/support/bytes.hpp"
#include "velsar/v1/velsar.grpc.pb.h"
#include "velsar/v1/velsar.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

using velsar::test::bytes;

template <typename M>
std::string wire(const M& m) {
  std::string out;
  // SerializeToString returns false when it cannot serialise; the check records that and the
  // helper still returns whatever was written, so the caller's byte comparison also runs.
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(Messages, SubscribeRequestAtBasisZeroCarriesOnlyDatabaseAndVersion) {
  velsar::v1::SubscribeRequest req;
  req.set_database("db");
  req.set_protocol_version(2);
  req.set_basis_t(0);
  // Each field starts with its number shifted left by three plus its wire type: 0A is field 1 with
  // a length, 10 is field 2 as a varint. A proto3 scalar without presence is left out when it is
  // zero, so setting basis_t to 0 writes nothing. With 300 the key 18 and the varint AC 02 appear.
  EXPECT_EQ(wire(req), bytes({0x0A, 0x02, 'd', 'b', 0x10, 0x02}));
  req.set_basis_t(300);
  EXPECT_EQ(wire(req), bytes({0x0A, 0x02, 'd', 'b', 0x10, 0x02, 0x18, 0xAC, 0x02}));
}

TEST(Messages, SyncRequestCarriesOnlyDatabase) {
  velsar::v1::SyncRequest req;
  req.set_database("db");
  // min_basis_t is never set here, so it is zero and takes no bytes.
  EXPECT_EQ(wire(req), bytes({0x0A, 0x02, 'd', 'b'}));
}

TEST(Messages, TransactRequestWritesAtTOnlyWhenSet) {
  velsar::v1::TransactRequest req;
  req.set_database("d");
  req.set_protocol_version(2);
  // tx_data is an opaque bytes field for protobuf; these two bytes are an empty EDN vector.
  req.set_tx_data(bytes({0xA1, 0x00}));
  const std::string unset = bytes({0x0A, 0x01, 'd', 0x10, 0x02, 0x1A, 0x02, 0xA1, 0x00});
  EXPECT_EQ(wire(req), unset);
  EXPECT_FALSE(req.has_at_t());

  req.set_at_t(0);  // presence: written even with the default value
  EXPECT_EQ(wire(req), unset + bytes({0x20, 0x00}));

  velsar::v1::TransactRequest back;
  // Reading is checked from the bytes as well: a request without field 4 must report that at_t is
  // absent, which a receiver can tell apart from an at_t of 0.
  ASSERT_TRUE(back.ParseFromString(unset));
  EXPECT_FALSE(back.has_at_t());
}

struct ViewCase {
  const char* name;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*select)(velsar::v1::DbViewSpec&);
  std::string tail;  // the bytes after field 1
  velsar::v1::DbViewSpec::ViewCase view_case;
};

TEST(Messages, DbViewSpecWritesTheSelectedViewEvenAtZero) {
  using Spec = velsar::v1::DbViewSpec;
  // Members of a oneof are written even at their default value, because the field's presence is
  // what says which view was chosen; without that, as_of 0 would read back as the current view.
  // The value -1 takes ten bytes since int64 fields are sign-extended, not zigzag-coded as the
  // longs in EDN payloads are.
  const std::vector<ViewCase> cases = {
      {"current", [](Spec&) {}, "", Spec::VIEW_NOT_SET},
      {"as_of 0", [](Spec& s) { s.set_as_of(0); }, bytes({0x10, 0x00}), Spec::kAsOf},
      {"as_of 7", [](Spec& s) { s.set_as_of(7); }, bytes({0x10, 0x07}), Spec::kAsOf},
      {"since 0", [](Spec& s) { s.set_since(0); }, bytes({0x18, 0x00}), Spec::kSince},
      {"history", [](Spec& s) { s.set_history(true); }, bytes({0x20, 0x01}), Spec::kHistory},
      {"as_of_instant 0", [](Spec& s) { s.set_as_of_instant(0); }, bytes({0x28, 0x00}),
       Spec::kAsOfInstant},
      {"as_of_instant -1", [](Spec& s) { s.set_as_of_instant(-1); },
       bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Spec::kAsOfInstant},
      {"since_instant 0", [](Spec& s) { s.set_since_instant(0); }, bytes({0x30, 0x00}),
       Spec::kSinceInstant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec view;
    view.set_database("d");
    c.select(view);
    const std::string expected = bytes({0x0A, 0x01, 'd'}) + c.tail;
    EXPECT_EQ(wire(view), expected);

    Spec back;
    // The expected bytes are parsed, not the message just written, so reading is checked against
    // the table and a mistake made alike in both directions cannot hide.
    ASSERT_TRUE(back.ParseFromString(expected));
    EXPECT_EQ(back.view_case(), c.view_case);
    EXPECT_EQ(back.database(), "d");
  }
}

// The alternatives of each message: which fields share a oneof (at most one is set, the last
// read wins) and which fields only have presence (optional, set independently). Protobuf itself
// gives the wire behaviour; the schema must group the fields as the outside services do.
TEST(Messages, OneofsGroupExactlyTheirAlternatives) {
  struct Group {
    const char* message;
    const char* oneof;
    std::vector<std::string> members;
  };
  // The members stand in the order in which the schema declares them, because the comparison below
  // is on ordered lists. An optional proto3 field counts too: protobuf wraps it in a oneof named
  // after the field with a leading underscore.
  const std::vector<Group> groups = {
      {"SubscribeItem", "item", {"handshake", "tx_report", "index_basis", "heartbeat"}},
      {"StorageConnection", "backend", {"memory", "filesystem", "postgres", "turso", "s3"}},
      {"DbViewSpec", "view", {"as_of", "since", "history", "as_of_instant", "since_instant"}},
      {"TransactRequest", "_at_t", {"at_t"}},  // proto3 optional: a oneof of its own
  };
  const auto* pool = DescriptorPool::generated_pool();
  // Counts the listed oneofs for each message, for the completeness check at the end.
  std::map<std::string, int> counted;
  for (const auto& g : groups) {
    SCOPED_TRACE(std::string(g.message) + "." + g.oneof);
    const auto* msg = pool->FindMessageTypeByName(std::string("velsar.v1.") + g.message);
    ASSERT_NE(msg, nullptr);
    const auto* oneof = msg->FindOneofByName(g.oneof);
    ASSERT_NE(oneof, nullptr);
    std::vector<std::string> members;
    for (int i = 0; i < oneof->field_count(); ++i) members.push_back(oneof->field(i)->name());
    EXPECT_EQ(members, g.members);
    ++counted[g.message];
  }
  // No other message has a oneof, and the listed ones have no others.
  const auto* file = pool->FindFileByName("velsar/v1/velsar.proto");
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* msg = file->message_type(i);
    SCOPED_TRACE(msg->name());
    // Looking up a message that is not in the table inserts a zero, so such a message passes only
    // if it has no oneof. The count includes the oneofs made for optional fields, which is why
    // _at_t needs its row.
    EXPECT_EQ(msg->oneof_decl_count(), counted[msg->name()]);
  }
}

TEST(Messages, TransactResponseWithoutTempidsHasNoEdnValue) {
  velsar::v1::TransactResponse resp;
  // The bytes set basis_before to 1 and basis_t to 2 and leave tempids out. An absent bytes field
  // reads as an empty string, and that is no EDN value, since even nil takes one byte. Code that
  // reads tempids must therefore expect this error or test for emptiness first.
  ASSERT_TRUE(resp.ParseFromString(bytes({0x08, 0x01, 0x10, 0x02})));
  auto tempids = velsar::protocol::decode_edn(resp.tempids());
  ASSERT_FALSE(tempids);
  EXPECT_EQ(tempids.error().message(), "truncated wire payload");
}

struct FieldSpec {
  const char* message;
  const char* field;
  int number;
  FieldDescriptor::Type type;
  bool repeated = false;
  // Singular message fields such as PullRequest.db have presence without either keyword, so they
  // are marked true as well. Repeated fields have none, which is why QueryRequest.sources leaves
  // it false.
  bool presence = false;  // optional or oneof member
};

// Every field of the schema, by number and type: a wrong number silently breaks the exchange
// with the outside services.
TEST(Messages, EveryFieldHasItsNumberAndType) {
  using T = FieldDescriptor;
  // One row for each field. A new field needs a row here, or the count check after the loop fails
  // for its message. The last two columns are given only where they differ from false.
  const std::vector<FieldSpec> fields = {
      {"SubscribeRequest", "database", 1, T::TYPE_STRING},
      {"SubscribeRequest", "protocol_version", 2, T::TYPE_UINT32},
      {"SubscribeRequest", "basis_t", 3, T::TYPE_UINT64},
      {"SubscribeItem", "handshake", 1, T::TYPE_MESSAGE, false, true},
      {"SubscribeItem", "tx_report", 2, T::TYPE_MESSAGE, false, true},
      {"SubscribeItem", "index_basis", 3, T::TYPE_MESSAGE, false, true},
      {"SubscribeItem", "heartbeat", 4, T::TYPE_MESSAGE, false, true},
      {"Handshake", "basis_t", 1, T::TYPE_UINT64},
      {"Handshake", "index_basis_t", 2, T::TYPE_UINT64},
      {"Handshake", "schema", 3, T::TYPE_BYTES},
      {"Handshake", "heartbeat_interval_ms", 4, T::TYPE_UINT64},
      {"TxReport", "t", 1, T::TYPE_UINT64},
      {"TxReport", "tx_instant", 2, T::TYPE_INT64},
      {"TxReport", "datoms", 3, T::TYPE_BYTES},
      {"IndexBasis", "index_basis_t", 1, T::TYPE_UINT64},
      {"Heartbeat", "basis_t", 1, T::TYPE_UINT64},
      {"SyncRequest", "database", 1, T::TYPE_STRING},
      {"SyncRequest", "min_basis_t", 2, T::TYPE_UINT64},
      {"SyncResponse", "basis_t", 1, T::TYPE_UINT64},
      {"TransactRequest", "database", 1, T::TYPE_STRING},
      {"TransactRequest", "protocol_version", 2, T::TYPE_UINT32},
      {"TransactRequest", "tx_data", 3, T::TYPE_BYTES},
      {"TransactRequest", "at_t", 4, T::TYPE_UINT64, false, true},
      {"TransactResponse", "basis_before", 1, T::TYPE_UINT64},
      {"TransactResponse", "basis_t", 2, T::TYPE_UINT64},
      {"TransactResponse", "tx_instant", 3, T::TYPE_INT64},
      {"TransactResponse", "tempids", 4, T::TYPE_BYTES},
      {"TransactResponse", "tx_data", 5, T::TYPE_BYTES},
      {"GetStorageInfoRequest", "database", 1, T::TYPE_STRING},
      {"GetStorageInfoResponse", "basis_t", 1, T::TYPE_UINT64},
      {"GetStorageInfoResponse", "storage", 2, T::TYPE_MESSAGE, false, true},
      {"StorageConnection", "memory", 1, T::TYPE_MESSAGE, false, true},
      {"StorageConnection", "filesystem", 2, T::TYPE_MESSAGE, false, true},
      {"StorageConnection", "postgres", 3, T::TYPE_MESSAGE, false, true},
      {"StorageConnection", "turso", 4, T::TYPE_MESSAGE, false, true},
      {"StorageConnection", "s3", 5, T::TYPE_MESSAGE, false, true},
      {"FilesystemStorage", "data_dir", 1, T::TYPE_STRING},
      {"PostgreSqlStorage", "connection_string", 1, T::TYPE_STRING},
      {"TursoStorage", "path", 1, T::TYPE_STRING},
      {"S3Storage", "bucket", 1, T::TYPE_STRING},
      {"S3Storage", "prefix", 2, T::TYPE_STRING},
      {"S3Storage", "access_key_id", 3, T::TYPE_STRING},
      {"S3Storage", "secret_access_key", 4, T::TYPE_STRING},
      {"S3Storage", "session_token", 5, T::TYPE_STRING},
      {"S3Storage", "region", 6, T::TYPE_STRING},
      {"S3Storage", "endpoint_url", 7, T::TYPE_STRING},
      {"S3Storage", "expires_unix_seconds", 8, T::TYPE_INT64},
      {"DbViewSpec", "database", 1, T::TYPE_STRING},
      {"DbViewSpec", "as_of", 2, T::TYPE_UINT64, false, true},
      {"DbViewSpec", "since", 3, T::TYPE_UINT64, false, true},
      {"DbViewSpec", "history", 4, T::TYPE_BOOL, false, true},
      {"DbViewSpec", "as_of_instant", 5, T::TYPE_INT64, false, true},
      {"DbViewSpec", "since_instant", 6, T::TYPE_INT64, false, true},
      {"QueryRequest", "sources", 1, T::TYPE_MESSAGE, true},
      {"QueryRequest", "query", 2, T::TYPE_BYTES},
      {"QueryRequest", "args", 3, T::TYPE_BYTES},
      {"QueryRequest", "fuel", 4, T::TYPE_UINT64},
      {"QueryResultChunk", "shape", 1, T::TYPE_INT32},
      {"QueryResultChunk", "rows", 2, T::TYPE_BYTES},
      {"QueryResultChunk", "last", 3, T::TYPE_BOOL},
      {"PullRequest", "db", 1, T::TYPE_MESSAGE, false, true},
      {"PullRequest", "pattern", 2, T::TYPE_BYTES},
      {"PullRequest", "entity", 3, T::TYPE_BYTES},
      {"PullResponse", "result", 1, T::TYPE_BYTES},
      {"DatomsRequest", "db", 1, T::TYPE_MESSAGE, false, true},
      {"DatomsRequest", "index", 2, T::TYPE_STRING},
      {"DatomsRequest", "components", 3, T::TYPE_BYTES},
      {"DatomsRequest", "limit", 4, T::TYPE_UINT64},
      {"DatomChunk", "datoms", 1, T::TYPE_BYTES},
      {"DatomChunk", "last", 2, T::TYPE_BOOL},
      {"DbStatsRequest", "db", 1, T::TYPE_MESSAGE, false, true},
      {"DbStatsResponse", "basis_t", 1, T::TYPE_UINT64},
      {"DbStatsResponse", "datom_count", 2, T::TYPE_UINT64},
      {"DbStatsResponse", "entity_count", 3, T::TYPE_UINT64},
      {"DbStatsResponse", "attribute_count", 4, T::TYPE_UINT64},
  };
  // The generated pool holds the descriptors compiled into this program, so the table is compared
  // with the schema that the generated classes really use.
  const auto* pool = DescriptorPool::generated_pool();
  std::map<std::string, int> counted;
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.field);
    const auto* msg = pool->FindMessageTypeByName(std::string("velsar.v1.") + f.message);
    // The null checks must come before the descriptor is used. A misspelt or removed name then
    // ends the test with the trace naming the row, instead of crashing it.
    ASSERT_NE(msg, nullptr);
    const auto* field = msg->FindFieldByName(f.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->is_repeated(), f.repeated);
    EXPECT_EQ(field->has_presence(), f.presence);
    ++counted[f.message];
  }
  // No message has fields beyond the table.
  for (const auto& [name, n] : counted) {
    SCOPED_TRACE(name);
    // Together with the lookups above, equal counts mean that the rows and the message's fields
    // match one to one, provided no row is listed twice. The lookup needs no null check, because
    // each name here was already found in the loop.
    EXPECT_EQ(pool->FindMessageTypeByName("velsar.v1." + name)->field_count(), n);
  }
  // A message without fields has no rows and so never enters the count map; it is checked by name.
  EXPECT_EQ(pool->FindMessageTypeByName("velsar.v1.MemoryStorage")->field_count(), 0);
}

TEST(Messages, MethodsHaveTheirPathsAndStreamingKinds) {
  struct Method {
    const char* path;
    bool server_streaming;
    const char* request;
    const char* reply;
  };
  // Transact appears under two services with the same request and reply types, so the full path
  // and not the method name identifies a call. The streaming flag is part of the contract as well:
  // a client and a server that disagree on it cannot complete the call.
  const std::vector<Method> methods = {
      {"/velsar.v1.Transactor/Subscribe", true, "SubscribeRequest", "SubscribeItem"},
      {"/velsar.v1.Transactor/Sync", false, "SyncRequest", "SyncResponse"},
      {"/velsar.v1.Transactor/Transact", false, "TransactRequest", "TransactResponse"},
      {"/velsar.v1.Catalog/GetStorageInfo", false, "GetStorageInfoRequest",
       "GetStorageInfoResponse"},
      {"/velsar.v1.PeerServer/Query", true, "QueryRequest", "QueryResultChunk"},
      {"/velsar.v1.PeerServer/Datoms", true, "DatomsRequest", "DatomChunk"},
      {"/velsar.v1.PeerServer/DbStats", false, "DbStatsRequest", "DbStatsResponse"},
      {"/velsar.v1.PeerServer/Transact", false, "TransactRequest", "TransactResponse"},
      {"/velsar.v1.PeerServer/Pull", false, "PullRequest", "PullResponse"},
  };
  const auto* pool = DescriptorPool::generated_pool();
  std::map<std::string, int> per_service;
  for (const auto& m : methods) {
    SCOPED_TRACE(m.path);
    std::string path = m.path;
    auto slash = path.rfind('/');
    // For "/velsar.v1.Transactor/Sync" the last slash is at index 21, so 20 characters from index
    // 1 give the service "velsar.v1.Transactor", and what follows the slash gives the method
    // "Sync".
    std::string service = path.substr(1, slash - 1);
    std::string name = path.substr(slash + 1);
    const auto* svc = pool->FindServiceByName(service);
    ASSERT_NE(svc, nullptr);
    const auto* method = svc->FindMethodByName(name);
    ASSERT_NE(method, nullptr);
    // Rebuilding the path from the descriptors confirms that the split was right and that the
    // result has the form gRPC sends as the request path.
    EXPECT_EQ("/" + svc->full_name() + "/" + method->name(), path);
    EXPECT_EQ(method->server_streaming(), m.server_streaming);
    EXPECT_FALSE(method->client_streaming());
    // name() leaves out the package, so the table can use short message names.
    EXPECT_EQ(method->input_type()->name(), m.request);
    EXPECT_EQ(method->output_type()->name(), m.reply);
    ++per_service[service];
  }
  for (const auto& [service, n] : per_service) {
    // Every listed method was found, so an equal count shows that the service has no others: three
    // for Transactor, one for Catalog and five for PeerServer.
    EXPECT_EQ(pool->FindServiceByName(service)->method_count(), n) << service;
  }
  // These names come from the generated gRPC classes rather than from the descriptor pool, so the
  // service classes are tied to the same paths.
  EXPECT_STREQ(velsar::v1::Transactor::service_full_name(), "velsar.v1.Transactor");
  EXPECT_STREQ(velsar::v1::Catalog::service_full_name(), "velsar.v1.Catalog");
  EXPECT_STREQ(velsar::v1::PeerServer::service_full_name(), "velsar.v1.PeerServer");
}

}  // namespace
