/*
 * Checks how reply bytes become Protobuf messages, and which gRPC status results when they cannot.
 * Wire input is built by serializing a message or spelled out byte by byte, then passed to
 * decode_reply together with the message to fill. Good input must leave the decoded fields in that
 * message; bad input must give INTERNAL with a text that leads from the outer message down to the
 * fault. The fixed statuses for a missing reply and for a service that is not ready are pinned as
 * well.
 */
#include "protocol/reply_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velsar/v1/velsar.pb.h"

namespace velsar::protocol {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ReplyDecode, AcceptsWellFormedRepliesAndSkipsUnknownFields) {
  v1::TransactResponse reply;
  reply.set_basis_before(7);
  reply.set_basis_t(8);
  reply.set_tx_instant(-1);
  reply.set_tempids("\x01\x02");
  std::string wire = reply.SerializeAsString();
  // The first two bytes form the tag 0x78 + 7 * 128 = 1016, which is 127 * 8 with wire type 0.
  wire += bytes({0xF8, 0x07, 0x05});  // field 127, varint 5: unknown to us
  v1::TransactResponse out;
  ASSERT_TRUE(decode_reply(wire, out).ok());
  EXPECT_EQ(out.basis_before(), 7u);
  EXPECT_EQ(out.basis_t(), 8u);
  EXPECT_EQ(out.tx_instant(), -1);
  EXPECT_EQ(out.tempids(), "\x01\x02");

  v1::SyncResponse empty;
  // The old value makes the zero read back below meaningful; a fresh message would hold zero
  // anyway.
  empty.set_basis_t(3);
  EXPECT_TRUE(decode_reply("", empty).ok());
  EXPECT_EQ(empty.basis_t(), 0u) << "the message is cleared first";
}

TEST(ReplyDecode, NamesTheMessageAndFieldOfTheFault) {
  struct Case {
    const char* name;
    std::string wire;
    const char* reply;  // "transact", "subscribe" or "storage"
    const char* text;
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  // A tag is the field number times 8 plus the wire type: 0x20 is field 4 as a varint and 0x22 the
  // same field with a length. Once a known field is identified its name joins the text; a bad tag
  // or an unknown field leaves the message name alone. In the nested length case the inner length
  // 5 runs past the two bytes its parent declares.
  const std::vector<Case> cases = {
      {"wrong_wire_type", bytes({0x20, 0x01}), "transact",
       "TransactResponse.tempids: invalid wire type: Varint (expected LengthDelimited)"},
      {"length_past_end", bytes({0x22, 0x05, 0x01}), "transact",
       "TransactResponse.tempids: buffer underflow"},
      {"endless_varint",
       bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "transact", "TransactResponse.basis_t: invalid varint"},
      {"truncated_varint", bytes({0x10, 0xFF}), "transact",
       "TransactResponse.basis_t: invalid varint"},
      {"wire_type_7", bytes({0x0F}), "transact", "TransactResponse: invalid wire type value: 7"},
      {"zero_tag", bytes({0x08, 0x01, 0x00}), "transact", "TransactResponse: invalid tag value: 0"},
      {"nested_fault", bytes({0x0A, 0x02, 0x18, 0x01}), "subscribe",
       "SubscribeItem.handshake: Handshake.schema: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"nested_length_past_parent", bytes({0x0A, 0x02, 0x1A, 0x05}), "subscribe",
       "SubscribeItem.handshake: Handshake.schema: buffer underflow"},
      {"not_utf8", bytes({0x12, 0x05, 0x12, 0x03, 0x0A, 0x01, 0xFF}), "storage",
       "GetStorageInfoResponse.storage: StorageConnection.filesystem: FilesystemStorage.data_dir: "
       "invalid string value: data is not UTF-8 encoded"},
      {"unknown_field_truncated", bytes({0xF2, 0x07, 0x09}), "transact",
       "TransactResponse: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::TransactResponse transact;
    v1::SubscribeItem subscribe;
    v1::GetStorageInfoResponse storage;
    const std::string_view which = c.reply;
    // Storage is the default target, so a misspelled reply name in a case would decode into that
    // message.
    google::protobuf::Message* out = &storage;
    if (which == "transact") out = &transact;
    if (which == "subscribe") out = &subscribe;
    const grpc::Status status = decode_reply(c.wire, *out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    // The prefix must appear once, even where the fault lies several messages deep.
    EXPECT_EQ(status.error_message(), prefix + c.text);
  }
}

TEST(ReplyDecode, FixedStatusesOfTheClients) {
  EXPECT_EQ(missing_reply_status().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing_reply_status().error_message(), "Missing response message.");
  EXPECT_EQ(not_ready_status("transport error").error_code(), grpc::StatusCode::UNKNOWN);
  // The caller's text is appended to a fixed lead-in, and the code is UNKNOWN where the missing
  // reply gives INTERNAL.
  EXPECT_EQ(not_ready_status("transport error").error_message(),
            "Service was not ready: transport error");
}

}  // namespace
}  // namespace velsar::protocol
