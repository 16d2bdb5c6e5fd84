// Fuzz target: the schema, naming and metadata decoders on arbitrary bytes.
//
// The input is tried as each of the three payloads. A decoded schema, encoded again, must decode
// to the same schema and idents; a decoded naming list to the same interner.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/codec.hpp"
#include "testing/wire_encoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto schema = velsar::protocol::decode_schema(input)) {
    auto back = velsar::protocol::decode_schema(
        velsar::standin::encode_schema(schema->schema, schema->idents));
    if (!back || !(back->schema == schema->schema)) std::abort();
    // Idents can keep reverse entries that a re-encoding of the forward map drops, so only the
    // keyword-to-id direction must survive.
    if (back->idents.by_keyword() != schema->idents.by_keyword()) std::abort();
  }
  if (auto interner = velsar::protocol::decode_naming(input)) {
    auto back = velsar::protocol::decode_naming(velsar::standin::encode_naming(*interner));
    if (!back || back->next() != interner->next()) std::abort();
    for (std::uint64_t id = 0; id < interner->next(); ++id) {
      if (!(*back->resolve(id) == *interner->resolve(id))) std::abort();
    }
  }
  if (auto meta = velsar::protocol::decode_metadata(input)) {
    (void)meta->schema.size();
  }
  return 0;
}
