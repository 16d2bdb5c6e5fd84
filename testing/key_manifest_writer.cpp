#include "testing/key_manifest_writer.hpp"

#include "core/hex.hpp"

namespace velsar::standin {

namespace {

// Ends a line with a line feed. A text that itself ends in a carriage return gets a carriage
// return before the line feed, since the reader takes one carriage return right before the line
// feed as part of the line ending.
void end_line(std::string& out) {
  if (!out.empty() && out.back() == '\r') out.push_back('\r');
  out.push_back('\n');
}

}  // namespace

std::string write_key_manifest(const store::KeyManifest& manifest) {
  std::string out;
  // Pieces are appended one at a time; GCC 12 warns falsely on chains of string concatenation.
  auto number = [&out](auto v) { out += std::to_string(v); };
  out += store::KeyManifest::kHeaderPrefix;
  number(manifest.format);
  out += '\n';
  out += manifest.kek_id.text();
  end_line(out);
  number(manifest.storage_keys.size());
  out += '\n';
  for (const auto& key : manifest.storage_keys) {
    number(key.epoch);
    out += ' ';
    number(key.kek_epoch);
    out += ' ';
    out += store::KeyManifest::kAlgorithm;
    out += ' ';
    out += store::storage_key_state_text(key.state);
    out += ' ';
    number(key.timestamp);
    out += ' ';
    number(key.basis);
    out += ' ';
    number(key.live_objects);
    out += ' ';
    out += core::hex_encode(key.wrapped_key);
    out += '\n';
  }
  number(manifest.class_keys.size());
  out += '\n';
  for (const auto& key : manifest.class_keys) {
    number(key.class_id);
    out += ' ';
    number(key.epoch);
    out += ' ';
    out += key.key_id.text();
    end_line(out);
  }
  return out;
}

}  // namespace velsar::standin
