// TransactorClient, CatalogClient, PeerServerClient: the clients of the velsar.v1 services.
//
// Each method makes one call on "/velsar.v1.<Service>/<Method>" with the request as given; see
// client_call.hpp for the statuses a call fails with. Clients are cheap to copy; copies share
// the channel and the token, and any number of tasks may call at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "protocol/client_call.hpp"
#include "velsar/v1/velsar.pb.h"

namespace velsar::protocol {

template <class Reply>
using CallResult = std::expected<Reply, grpc::Status>;

class TransactorClient {
 public:
  explicit TransactorClient(ClientCall call) : call_(std::move(call)) {}

  asio::awaitable<CallResult<ReplyStream<v1::SubscribeItem>>> subscribe(
      v1::SubscribeRequest request) const;
  // Sync and Transact end with DEADLINE_EXCEEDED once `deadline` has passed.
  asio::awaitable<CallResult<v1::SyncResponse>> sync(v1::SyncRequest request,
                                                     Deadline deadline = kNoDeadline) const;
  asio::awaitable<CallResult<v1::TransactResponse>> transact(
      v1::TransactRequest request, Deadline deadline = kNoDeadline) const;

 private:
  ClientCall call_;
};

class CatalogClient {
 public:
  explicit CatalogClient(ClientCall call) : call_(std::move(call)) {}

  asio::awaitable<CallResult<v1::GetStorageInfoResponse>> get_storage_info(
      v1::GetStorageInfoRequest request) const;

 private:
  ClientCall call_;
};

class PeerServerClient {
 public:
  explicit PeerServerClient(ClientCall call) : call_(std::move(call)) {}

  asio::awaitable<CallResult<ReplyStream<v1::QueryResultChunk>>> query(
      v1::QueryRequest request) const;
  asio::awaitable<CallResult<ReplyStream<v1::DatomChunk>>> datoms(
      v1::DatomsRequest request) const;
  asio::awaitable<CallResult<v1::DbStatsResponse>> db_stats(
      v1::DbStatsRequest request) const;
  asio::awaitable<CallResult<v1::TransactResponse>> transact(
      v1::TransactRequest request) const;
  asio::awaitable<CallResult<v1::PullResponse>> pull(v1::PullRequest request) const;

 private:
  ClientCall call_;
};

// A TransactorClient over `channel` whose every call passes through a TokenInterceptor holding
// `token`. The channel's settings (opened by open_endpoint) give no compression and the
// 4,194,304-byte receive limit. Cannot fail.
TransactorClient make_client(std::shared_ptr<grpc::Channel> channel,
                             std::optional<std::string> token);

}  // namespace velsar::protocol
