#include "testing/key_manifest_writer.hpp"

namespace velsar::testing {

namespace {

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
}

}  // namespace

std::string write_key_manifest(const crypt::KeyManifest& manifest) {
  using std::to_string;
  std::string out;
  out += crypt::KeyManifest::kHeaderPrefix;
  out += to_string(manifest.format) + "\n";
  out += manifest.kek_id.text() + "\n";
  out += to_string(manifest.storage_keys.size()) + "\n";
  for (const auto& key : manifest.storage_keys) {
    out += to_string(key.epoch) + " " + to_string(key.kek_epoch) + " ";
    out += crypt::KeyManifest::kAlgorithm;
    out += " ";
    out += crypt::storage_key_state_text(key.state);
    out += " " + to_string(key.timestamp) + " " + to_string(key.basis) + " " +
           to_string(key.live_objects) + " ";
    append_hex(out, key.wrapped_key);
    out += "\n";
  }
  out += to_string(manifest.class_keys.size()) + "\n";
  for (const auto& key : manifest.class_keys) {
    out += to_string(key.class_id) + " " + to_string(key.epoch) + " " + key.key_id.text() + "\n";
  }
  return out;
}

}  // namespace velsar::testing
