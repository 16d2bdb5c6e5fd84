// velsar::peer::PeerState: the replicated database state of a connection.
//
// Exists from the first handshake on (or from connect's start when a snapshot was loaded).
// Not synchronised itself: Inner keeps it behind its state lock. (The binding has an unrelated
// handle state of the same short name; this one is always named with its namespace outside
// velsar::peer.)
#pragma once

#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "db/db.hpp"
#include "core/idents.hpp"

namespace velsar::peer {

struct PeerState {
  // The current database value; replaced, never changed in place.
  db::Db db;
  // The schema last installed: the snapshot's, then the one of each accepted handshake.
  core::Schema schema;
  // The idents last installed, the same way.
  core::Idents idents;
  // Grows as transaction datoms are decoded.
  core::KeywordInterner interner;
};

}  // namespace velsar::peer
