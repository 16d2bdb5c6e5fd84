// A writer of key manifest texts, for fixtures and stand-ins that publish an encrypted database.
// It writes what the decoder reads: one line per header, key-encryption key, count and entry,
// each ending in a line feed (a key id that ends in a carriage return gets one more before it),
// numbers in plain decimal, wrapped keys in lower-case hex. Key ids holding a line feed cannot
// be written; the decoder never produces them.
//
// Plain functions without shared state; safe to call from any thread.
#pragma once

#include <string>

#include "store/key_manifest.hpp"

namespace velsar::standin {

// The text of `manifest`, written as given: nothing is validated, so a test can write a manifest
// that the decoder must refuse.
std::string write_key_manifest(const store::KeyManifest& manifest);

}  // namespace velsar::standin
