#include "peer/connection.hpp"

namespace velsar::peer {

Connection::~Connection() { task_.abort(); }

db::Db Connection::db() const {
  // A Connection always holds a PeerState (see the constructor's REQUIRES).
  return *inner_->db();
}

}  // namespace velsar::peer
