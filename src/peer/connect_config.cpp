#include "peer/connect_config.hpp"

namespace velsar::peer {

ConnectConfig ConnectConfig::create(std::string endpoint, std::string database) {
  ConnectConfig config;
  config.endpoints.push_back(std::move(endpoint));
  config.database = std::move(database);
  return config;
}

ConnectConfig ConnectConfig::with_storage(std::shared_ptr<PeerStorage> s) && {
  storage = std::move(s);
  return std::move(*this);
}

}  // namespace velsar::peer
