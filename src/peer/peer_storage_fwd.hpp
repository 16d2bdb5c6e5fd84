// Storage types the connection refers to but does not define: they belong to the storage and
// key components. Only shared references to them are held here.
#pragma once

namespace velsar::store {
// The interface through which a peer reads blobs and roots.
class PeerStorage;
// The error of loading a published snapshot.
class SnapshotError;
}  // namespace velsar::store

namespace velsar::crypt {
// The source that unwraps storage keys.
class Keyring;
}  // namespace velsar::crypt
