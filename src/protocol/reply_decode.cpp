/*
 * Decodes a reply in two passes over the same bytes. First find_fault walks the wire format
 * against the message descriptor, recursing into nested messages, so that an error can name the
 * message and field where it lies. If it finds nothing, protobuf's own parser fills the output and
 * has the last word. The remaining functions build the status values for these and other call
 * failures.
 */
#include "protocol/reply_decode.hpp"

#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/utf8.hpp"

namespace velsar::protocol {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The nesting protobuf itself accepts when parsing.
constexpr int kMaxNesting = 100;

std::string_view wire_type_name(int wire_type) {
  switch (wire_type) {
    case 0: return "Varint";
    case 1: return "SixtyFourBit";
    case 2: return "LengthDelimited";
    case 3: return "StartGroup";
    case 4: return "EndGroup";
    case 5: return "ThirtyTwoBit";
  }
  return "Invalid";
}

// The cast relies on protobuf giving both enums the same numbers. For a repeated field the answer
// is the wire type of a single element, not of a packed block.
int expected_wire_type(const FieldDescriptor& field) {
  return static_cast<int>(WireFormatLite::WireTypeForFieldType(
      static_cast<WireFormatLite::FieldType>(field.type())));
}

// The path is built from the inside out: the level that meets the fault starts it, and each
// enclosing call puts its own prefix in front.
struct Fault {
  std::string path;  // "Msg.field: " per level, outermost first
  std::string what;
};

std::string field_prefix(const Descriptor& message, const FieldDescriptor& field) {
  return message.name() + "." + field.name() + ": ";
}

// Walks one message's fields and reports the first fault. Unknown fields are skipped as
// protobuf skips them.
std::optional<Fault> find_fault(const Descriptor& message, CodedInputStream& in, int depth) {
  if (depth > kMaxNesting) return Fault{"", "recursion limit reached"};
  while (true) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) {
      // Either the clean end of this message or a tag that does not read.
      if (in.ConsumedEntireMessage()) return std::nullopt;
      return Fault{message.name() + ": ", "invalid tag value: 0"};
    }
    // The low three bits of a tag hold the wire type and the rest the field number: 0x0A is field
    // 1 with wire type 2.
    const int wire_type = static_cast<int>(WireFormatLite::GetTagWireType(tag));
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    if (wire_type > 5) {
      return Fault{message.name() + ": ", "invalid wire type value: " + std::to_string(wire_type)};
    }
    const FieldDescriptor* field = message.FindFieldByNumber(number);
    if (field == nullptr) {
      // Field number 0 is never valid in protobuf, so it is refused here rather than skipped like
      // an unknown field.
      if (number == 0 || !WireFormatLite::SkipField(&in, tag)) {
        return Fault{message.name() + ": ", "buffer underflow"};
      }
      continue;
    }
    const int expected = expected_wire_type(*field);
    // Protobuf parsers accept a repeated scalar either as separate elements or as one
    // length-delimited block, whichever way the field is declared, so both forms must pass here.
    const bool packed = field->is_packable() && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire_type != expected && !packed) {
      return Fault{field_prefix(message, *field),
                   "invalid wire type: " + std::string(wire_type_name(wire_type)) + " (expected " +
                       std::string(wire_type_name(expected)) + ")"};
    }
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      int length = 0;
      // The length is compared with the enclosing limit first, because PushLimit never reaches
      // beyond that limit and would quietly shorten an overlong message instead of reporting it.
      if (!in.ReadVarintSizeAsInt(&length) || length > in.BytesUntilLimit()) {
        return Fault{field_prefix(message, *field), "buffer underflow"};
      }
      // Inside the limit, the end of the nested message looks like the end of input, which is how
      // the recursive call knows to stop. On a fault the limit is not popped, since every level
      // returns at once and the stream is not read again.
      const auto limit = in.PushLimit(length);
      auto inner = find_fault(*field->message_type(), in, depth + 1);
      if (inner) {
        inner->path = field_prefix(message, *field) + inner->path;
        return inner;
      }
      in.PopLimit(limit);
      continue;
    }
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      // The text is copied out just for the UTF-8 check; a bytes field has no such rule and goes
      // to SkipField further down.
      std::string value;
      int length = 0;
      if (!in.ReadVarintSizeAsInt(&length) || length > in.BytesUntilLimit() ||
          !in.ReadString(&value, length)) {
        return Fault{field_prefix(message, *field), "buffer underflow"};
      }
      if (!core::is_valid_utf8(value)) {
        return Fault{field_prefix(message, *field),
                     "invalid string value: data is not UTF-8 encoded"};
      }
      continue;
    }
    // The block is stepped over without looking at its elements, so a malformed element is left
    // for the parser in decode_reply and is reported without a field name.
    if (packed) {
      int length = 0;
      if (!in.ReadVarintSizeAsInt(&length) || length > in.BytesUntilLimit() || !in.Skip(length)) {
        return Fault{field_prefix(message, *field), "buffer underflow"};
      }
      continue;
    }
    // Varints are read here rather than skipped so that a cut-off or overlong one gets its own
    // message instead of "buffer underflow".
    if (wire_type == WireFormatLite::WIRETYPE_VARINT) {
      std::uint64_t ignored = 0;
      if (!in.ReadVarint64(&ignored)) return Fault{field_prefix(message, *field), "invalid varint"};
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) {
      return Fault{field_prefix(message, *field), "buffer underflow"};
    }
  }
}

grpc::Status decode_failure(std::string text) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: " + text);
}

}  // namespace

grpc::Status missing_reply_status() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
}

grpc::Status not_ready_status(std::string_view cause) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + std::string(cause));
}

grpc::Status decode_reply(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  const Descriptor& message = *out.GetDescriptor();
  // CodedInputStream and ParseFromArray take an int size, so this must come before the casts
  // below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return decode_failure(message.name() + ": message too large");
  }
  {
    CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        static_cast<int>(bytes.size()));
    in.SetRecursionLimit(kMaxNesting);
    // The walk starts at depth 0, so messages nested up to 100 levels below the top one are
    // accepted and the next level is a fault.
    if (auto fault = find_fault(message, in, 0)) return decode_failure(fault->path + fault->what);
  }
  // This pass can still fail on something the walk does not examine, in which case the text names
  // just the outer message.
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return decode_failure(message.name() + ": invalid message");
  }
  return grpc::Status::OK;
}

}  // namespace velsar::protocol
