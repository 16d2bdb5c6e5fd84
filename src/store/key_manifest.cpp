/*
 * Turns the text of a key manifest into a checked in-memory value and unwraps the storage keys it
 * lists. Decoding walks the text once, top to bottom: a header with the format number, the id of
 * the key-encryption key, then a counted block of storage keys and a counted block of class keys.
 * The first problem met ends the walk and decides the error. The rules that span several entries
 * are checked last, on the finished value. Unwrapping is a separate asynchronous step that needs a
 * keyring, so a manifest can be decoded and inspected without touching key material.
 */
#include "store/key_manifest.hpp"

#include <array>
#include <utility>

#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "crypt/key_error.hpp"
#include "store/decimal.hpp"
#include "store/text_lines.hpp"

namespace velsar::store {

namespace {

using crypt::KeyId;
using Error = std::unexpected<StoreError>;

// Returns the bare unexpected value, which converts to std::expected of whatever value type the
// caller returns, so all the parsers here can share it.
Error invalid(std::string_view message) {
  return Error(StoreError::invalid_key_manifest(std::string(message)));
}

// The fields of a line split at every single space: two adjacent spaces make an empty field and
// a trailing space an empty last field; an empty line is one empty field.
class Fields {
 public:
  // The fields handed out are views into `line`, so the text behind it must outlive them.
  explicit Fields(std::string_view line) : rest_(line) {}

  std::optional<std::string_view> next() {
    // An empty rest_ cannot mark the end, because a trailing space leaves a real empty field: "a "
    // gives "a", then "", then none.
    if (done_) return std::nullopt;
    const std::size_t space = rest_.find(' ');
    if (space == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    std::string_view field = rest_.substr(0, space);
    rest_.remove_prefix(space + 1);
    return field;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Takes the optional line as the reader returned it, so running out of lines and an unreadable
// number give the same error.
std::expected<std::uint64_t, StoreError> parse_count(std::optional<std::string_view> line) {
  if (!line) return invalid("missing entry count");
  auto count = parse_u64(*line);
  if (!count) return invalid("missing entry count");
  return *count;
}

// Two characters at a time, each pair one byte in base 16: two digits, or "+" and one digit. The
// "+" is a sign, so it reads as a leading zero; anywhere else it is not a digit.
std::expected<std::string, StoreError> unhex(std::string_view text) {
  std::string digits(text);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // Looks at even positions alone: "+a0f" becomes "0a0f" and decodes to the bytes 0x0a 0x0f,
    // while in "a+" the sign stays and is left for the decoder to refuse.
    if (digits[i] == '+') digits[i] = '0';
  }
  auto bytes = core::hex_decode(digits);
  if (!bytes) return invalid("wrapped key is not hex");
  return std::move(*bytes);
}

// Reads eight fields: epoch, KEK epoch, algorithm, state, timestamp, basis, live-object count and
// wrapped key in hex. `field` is reused throughout, so it must be tested after each assignment
// before it is dereferenced.
std::expected<StorageKey, StoreError> parse_storage_key(std::string_view line) {
  Fields fields(line);
  StorageKey key;
  // Fields are read in order, so the first missing or bad field decides the error.
  auto field = fields.next();
  if (!field) return invalid("truncated storage key");
  auto epoch = parse_u32(*field);
  if (!epoch) return invalid("invalid storage-key epoch");
  key.epoch = *epoch;

  if (!(field = fields.next())) return invalid("truncated storage key");
  auto kek_epoch = parse_u32(*field);
  if (!kek_epoch) return invalid("invalid KEK epoch");
  key.kek_epoch = *kek_epoch;

  if (!(field = fields.next())) return invalid("truncated storage key");
  // An unknown algorithm has its own error kind carrying the name, so a caller can tell it from a
  // damaged line.
  if (*field != KeyManifest::kAlgorithm) {
    return Error(StoreError::unsupported_algorithm(std::string(*field)));
  }

  if (!(field = fields.next())) return invalid("truncated storage key");
  auto state = parse_storage_key_state(*field);
  if (!state) return invalid("invalid storage-key state");
  key.state = *state;

  if (!(field = fields.next())) return invalid("truncated storage key");
  auto timestamp = parse_i64(*field);
  if (!timestamp) return invalid("invalid storage-key timestamp");
  key.timestamp = *timestamp;

  if (!(field = fields.next())) return invalid("truncated storage key");
  auto basis = parse_u64(*field);
  if (!basis) return invalid("invalid storage-key basis");
  key.basis = *basis;

  if (!(field = fields.next())) return invalid("truncated storage key");
  auto live = parse_u64(*field);
  if (!live) return invalid("invalid live-object count");
  key.live_objects = *live;

  if (!(field = fields.next())) return invalid("truncated storage key");
  auto wrapped = unhex(*field);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  key.wrapped_key = std::move(*wrapped);

  // An empty ninth field counts too, so a single space after the wrapped key is refused.
  if (fields.next()) return invalid("trailing storage-key field");
  return key;
}

// Splits at the first two spaces instead of using Fields, because the key id is the whole
// remainder and may hold spaces itself: "7 2 a b" is class 7, epoch 2, key id "a b".
std::expected<ProtectionClassKey, StoreError> parse_class_key(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return invalid("truncated class key");
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return invalid("truncated class key");
  auto class_id = parse_u64(line.substr(0, first));
  if (!class_id) return invalid("invalid class id");
  auto epoch = parse_u32(line.substr(first + 1, second - first - 1));
  if (!epoch) return invalid("invalid class epoch");
  auto key_id = KeyId::create(std::string(line.substr(second + 1)));
  if (!key_id) return Error(StoreError::key(std::move(key_id.error())));
  return ProtectionClassKey{*class_id, *epoch, std::move(*key_id)};
}

// Both directions of the conversion read this table, which keeps them in agreement. A new state
// needs a row here, or its text would come out as "active".
constexpr std::array<std::pair<StorageKeyState, std::string_view>, 3> kStateTexts = {{
    {StorageKeyState::Active, "active"},
    {StorageKeyState::Retiring, "retiring"},
    {StorageKeyState::Retired, "retired"},
}};

}  // namespace

// For the database "main" the result is "keys:main". The name is not checked here; FsStore, for
// one, refuses a root name that holds a slash.
std::string keys_root_name(std::string_view database) {
  std::string name = "keys:";
  name += database;
  return name;
}

std::string_view storage_key_state_text(StorageKeyState state) {
  for (const auto& [s, text] : kStateTexts) {
    if (s == state) return text;
  }
  return "active";  // unreachable: every state is in the table
}

// The match is exact, case included; none means an unknown state, which the caller turns into its
// own error.
std::optional<StorageKeyState> parse_storage_key_state(std::string_view text) {
  for (const auto& [state, t] : kStateTexts) {
    if (t == text) return state;
  }
  return std::nullopt;
}

std::expected<KeyManifest, StoreError> KeyManifest::decode(std::string_view bytes) {
  // Checked over the whole input first, so bad encoding anywhere is reported ahead of a bad header
  // or a format that is too new.
  if (!core::is_valid_utf8(bytes)) return invalid("manifest is not UTF-8");
  TextLines lines(bytes);

  auto header = lines.next();
  if (!header || !header->starts_with(kHeaderPrefix)) return invalid("missing manifest header");
  auto format = parse_u32(header->substr(kHeaderPrefix.size()));
  if (!format) return invalid("missing manifest header");
  // Refused before anything below is read, since a newer layout would otherwise surface as a
  // misleading syntax error. Lower format numbers go through the same parsing.
  if (*format > kSupportedFormat) {
    return Error(StoreError::key_manifest_too_new(*format, kSupportedFormat));
  }

  auto kek_line = lines.next();
  if (!kek_line) return invalid("missing key-encryption key");
  auto kek_id = KeyId::create(std::string(*kek_line));
  if (!kek_id) return Error(StoreError::key(std::move(kek_id.error())));

  KeyManifest manifest{*format, std::move(*kek_id), {}, {}};

  auto storage_count = parse_count(lines.next());
  if (!storage_count) return std::unexpected(std::move(storage_count.error()));
  // The count is not used to reserve memory: a huge count over a short text fails at the first
  // missing line.
  for (std::uint64_t i = 0; i < *storage_count; ++i) {
    auto line = lines.next();
    if (!line) return invalid("truncated storage key");
    auto key = parse_storage_key(*line);
    if (!key) return std::unexpected(std::move(key.error()));
    manifest.storage_keys.push_back(std::move(*key));
  }

  auto class_count = parse_count(lines.next());
  if (!class_count) return std::unexpected(std::move(class_count.error()));
  for (std::uint64_t i = 0; i < *class_count; ++i) {
    auto line = lines.next();
    if (!line) return invalid("truncated class key");
    auto key = parse_class_key(*line);
    if (!key) return std::unexpected(std::move(key.error()));
    manifest.class_keys.push_back(std::move(*key));
  }

  // With a class count of 1 and two class lines, the second ends up here and is refused instead of
  // being dropped silently.
  if (lines.next()) return invalid("trailing content after the class entries");
  if (auto valid = validate(manifest); !valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

// Compares neighbours, so lists of zero or one entry pass the ordering checks. Strict order also
// rules out duplicate epochs and class ids.
std::expected<void, StoreError> KeyManifest::validate(const KeyManifest& manifest) {
  const auto& keys = manifest.storage_keys;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].epoch >= keys[i].epoch) {
      return invalid("storage-key epochs are not strictly ascending");
    }
    // Equal bases are allowed: epochs 1 and 2 may both have basis 10, but 10 followed by 9 fails.
    if (keys[i].basis < keys[i - 1].basis) return invalid("storage-key epochs are not ordered in t");
  }
  const auto& classes = manifest.class_keys;
  for (std::size_t i = 1; i < classes.size(); ++i) {
    if (classes[i - 1].class_id >= classes[i].class_id) {
      return invalid("class entries are not strictly ascending");
    }
  }
  // A manifest without storage keys is valid; once there is one, exactly one must be active.
  if (!keys.empty()) {
    std::size_t active = 0;
    for (const auto& key : keys) active += key.state == StorageKeyState::Active ? 1 : 0;
    if (active == 0) return invalid("no active storage-key epoch");
    if (active > 1) return invalid("more than one active storage-key epoch");
  }
  return {};
}

// The coroutine uses this manifest and `keyring` by reference, so both must outlive the awaitable.
asio::awaitable<std::expected<StorageKeys, StoreError>> KeyManifest::unwrap_storage_keys(
    crypt::Keyring& keyring) const {
  StorageKeys keys;
  // Keys are unwrapped one after another whatever their state, retired ones included. The first
  // failure ends the call and discards those already unwrapped.
  for (const StorageKey& entry : storage_keys) {
    auto key = co_await keyring.unwrap_key(kek_id, entry.kek_epoch, entry.wrapped_key);
    if (!key) co_return std::unexpected(StoreError::key(std::move(key.error())));
    keys.insert_or_assign(entry.epoch, std::move(*key));
  }
  co_return std::move(keys);
}

}  // namespace velsar::store
