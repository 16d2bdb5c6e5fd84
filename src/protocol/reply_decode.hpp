// Decoding the reply messages of our gRPC clients from their bytes.
//
// Our clients receive every reply as bytes and decode it here, so each failure has its own
// status: a call that ended without a message, a message that does not decode (whose text names
// the message and field at fault), a channel that cannot take the call. gRPC's generated stubs
// report all of these alike.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

namespace velsar::protocol {

// INTERNAL "Missing response message.": a unary call that ended OK without a reply message.
grpc::Status missing_reply_status();

// UNKNOWN "Service was not ready: {}", `cause` being the transport's error text.
grpc::Status not_ready_status(std::string_view cause);

// Parses `bytes` into `out` (which is cleared first). On failure returns INTERNAL with
// "failed to decode Protobuf message: " followed by the path to the fault, one
// "<Message>.<field>: " per nesting level, and the fault, e.g.
// "failed to decode Protobuf message: SubscribeItem.handshake: Handshake.schema: invalid wire
// type: Varint (expected LengthDelimited)". `out` is unspecified after a failure.
grpc::Status decode_reply(std::string_view bytes, google::protobuf::Message& out);

}  // namespace velsar::protocol
