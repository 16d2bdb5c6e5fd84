/*
 * Gives each remote method a typed C++ function that hands the stored call_, a method path and the
 * moved request to ClientCall, which does the work. The template argument fixes the reply type,
 * and the choice of unary or server_stream must agree with the kind of method being called. The
 * paths are plain strings that the compiler cannot check against the service definitions, so a
 * renamed service or method must be changed here by hand.
 */
#include "protocol/service_clients.hpp"

namespace velsar::protocol {

asio::awaitable<CallResult<ReplyStream<v1::SubscribeItem>>> TransactorClient::subscribe(
    v1::SubscribeRequest request) const {
  // Awaiting this yields a stream to read items from, not the items themselves, and no deadline is
  // passed.
  return ClientCall::server_stream<v1::SubscribeItem>(call_, "/velsar.v1.Transactor/Subscribe", std::move(request));
}

asio::awaitable<CallResult<v1::SyncResponse>> TransactorClient::sync(v1::SyncRequest request,
                                                                     Deadline deadline) const {
  // The caller chooses the deadline here and in transact below; the other unary calls pass none.
  return ClientCall::unary<v1::SyncResponse>(call_, "/velsar.v1.Transactor/Sync",
                                             std::move(request), deadline);
}

asio::awaitable<CallResult<v1::TransactResponse>> TransactorClient::transact(
    v1::TransactRequest request, Deadline deadline) const {
  return ClientCall::unary<v1::TransactResponse>(call_, "/velsar.v1.Transactor/Transact",
                                                 std::move(request), deadline);
}

asio::awaitable<CallResult<v1::GetStorageInfoResponse>> CatalogClient::get_storage_info(
    v1::GetStorageInfoRequest request) const {
  return ClientCall::unary<v1::GetStorageInfoResponse>(call_, "/velsar.v1.Catalog/GetStorageInfo", std::move(request));
}

asio::awaitable<CallResult<ReplyStream<v1::QueryResultChunk>>> PeerServerClient::query(
    v1::QueryRequest request) const {
  return ClientCall::server_stream<v1::QueryResultChunk>(call_, "/velsar.v1.PeerServer/Query", std::move(request));
}

asio::awaitable<CallResult<ReplyStream<v1::DatomChunk>>> PeerServerClient::datoms(
    v1::DatomsRequest request) const {
  return ClientCall::server_stream<v1::DatomChunk>(call_, "/velsar.v1.PeerServer/Datoms", std::move(request));
}

asio::awaitable<CallResult<v1::DbStatsResponse>> PeerServerClient::db_stats(
    v1::DbStatsRequest request) const {
  return ClientCall::unary<v1::DbStatsResponse>(call_, "/velsar.v1.PeerServer/DbStats", std::move(request));
}

asio::awaitable<CallResult<v1::TransactResponse>> PeerServerClient::transact(
    v1::TransactRequest request) const {
  // The request and reply types are those of TransactorClient::transact, so the path alone directs
  // this call to the PeerServer service.
  return ClientCall::unary<v1::TransactResponse>(call_, "/velsar.v1.PeerServer/Transact", std::move(request));
}

asio::awaitable<CallResult<v1::PullResponse>> PeerServerClient::pull(
    v1::PullRequest request) const {
  return ClientCall::unary<v1::PullResponse>(call_, "/velsar.v1.PeerServer/Pull", std::move(request));
}

TransactorClient make_client(std::shared_ptr<grpc::Channel> channel,
                             std::optional<std::string> token) {
  // The token is handed on even when it is empty, so the case of no token is left to
  // TokenInterceptor.
  return TransactorClient(ClientCall(std::move(channel), TokenInterceptor(std::move(token))));
}

}  // namespace velsar::protocol
