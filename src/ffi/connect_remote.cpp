// PeerHandle::connect_remote: the remote connect flow.
#include <algorithm>

#include "client/remote_peer.hpp"
#include "ffi/handles.hpp"

namespace velsar::ffi {

namespace {
// True for an empty text as well, because all_of holds for an empty range. Only the six ASCII
// whitespace characters count, so a text made of other Unicode spaces is not blank.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}
}  // namespace

asio::awaitable<FfiResult<PeerHandle>> PeerHandle::connect_remote(
    std::string endpoint, std::string database, std::optional<std::string> token,
    std::optional<ClientTlsOptions> tls) {
  if (auto refused = refusal_after_fork()) co_return std::unexpected(std::move(*refused));
  // The trimmed text serves this test only; the endpoint goes on exactly as written.
  if (blank(endpoint)) {
    co_return std::unexpected(
        FfiError(FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"));
  }
  std::optional<protocol::TlsConfig> settings;
  // Nothing after this needs `tls`, so the options are consumed without the copy that
  // connect_local makes. With no options `settings` stays empty, which is distinct from present
  // settings whose fields are both absent.
  if (tls) settings = std::move(*tls).into_config();
  auto peer = co_await client::RemotePeer::connect(std::move(endpoint), std::move(database),
                                                   std::move(token), std::move(settings));
  if (!peer) co_return std::unexpected(FfiError::from_client(peer.error()));
  co_return PeerHandle::make(std::move(*peer));
}

}  // namespace velsar::ffi
