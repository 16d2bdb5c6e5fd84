// StandInPeerServer: a velsar.v1.PeerServer gRPC service answering from a LocalPeer connected to
// the stand-in transactor, so that answers through a remote peer can be compared with a local
// peer's on the same data, with faults injected on request.
//
// Reads take the peer's current database value at each call and answer with the local backend
// (LocalDbBackend): Query as a stream of chunks of at most chunk_rows() elements (a tuple or
// scalar result in one chunk; an empty collection result as one empty chunk), Datoms as a stream
// of datom-list chunks of at most chunk_rows() datoms (none for an empty scan), Pull and DbStats
// in one reply. A chunk is cut smaller when its payload would pass 1 MiB. A fuel of 0
// means no limit (the remote client sends 0 when it gives none). Transact goes through the peer,
// so a later read through this server sees the transaction. Failures of the local backend are
// INVALID_ARGUMENT with their text; a refusal of the transactor comes back with its status.
//
// Every call must carry "Bearer " + the token when one is configured, else UNAUTHENTICATED.
// Until set_peer is called every call fails with UNAVAILABLE "peer server is starting".
//
// Thread safety: every public function may be called from any thread. The work of a call runs on
// the run time, never on a gRPC thread; stop() cancels calls still being worked on, and must be
// called before the gRPC server that serves this service shuts down. A read (Query, Datoms,
// Pull, DbStats) whose call the client cancels has its work aborted, which stops its run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "client/local_peer.hpp"
#include "runtime/runtime.hpp"
#include "velsar/v1/velsar.grpc.pb.h"

namespace velsar::standin {

// Ties one call's cancellation to the task working on it (defined in the .cpp).
class CallTask;

// A fault of the next streamed reply (Query or Datoms).
struct StreamFault {
  enum class Kind : std::uint8_t {
    // After `after` chunks the stream ends with `status`.
    Fail,
    // After `after` chunks nothing more is sent until the call is cancelled (the client leaves
    // or the server stops): a stream cut in the middle.
    Stall,
    // Chunk number `after` (from 0; appended when the answer has fewer chunks) carries `payload`
    // as its rows or datoms bytes and, for Query, `shape` as its shape.
    Replace,
  };
  Kind kind = Kind::Fail;
  std::size_t after = 0;
  grpc::Status status = grpc::Status::OK;
  std::string payload = {};
  std::int32_t shape = 0;
};

class StandInPeerServer final : public v1::PeerServer::CallbackService {
 public:
  explicit StandInPeerServer(std::optional<std::string> token) : token_(std::move(token)) {}
  ~StandInPeerServer() override;

  // The peer reads and transactions are served from. REQUIRES: not null.
  void set_peer(std::shared_ptr<client::LocalPeer> peer);
  // Cancels the work of every open call (its reply ends with CANCELLED) and drops the peer;
  // calls arriving afterwards fail with UNAVAILABLE. Idempotent.
  void stop();

  void set_chunk_rows(std::size_t rows);  // at least 1; 256 at the start
  std::size_t chunk_rows() const;

  // ---- faults, each for the next call(s) of its kind ----

  // The next `count` calls of any method fail with `status` before any work.
  void refuse_calls(grpc::Status status, std::size_t count = 1);
  // The next Query or Datoms stream gets `fault`.
  void inject_stream_fault(StreamFault fault);
  // The next Pull or Transact reply carries `payload` as its result or tempids bytes.
  void replace_reply(std::string payload);
  void clear_faults();

  // Calls received (refused ones included).
  std::uint64_t calls() const;
  // Reads whose run ended by its stop signal: the client cancelled the call, or stop() came.
  std::uint64_t reads_stopped() const;

  // ---- velsar.v1.PeerServer ----
  grpc::ServerWriteReactor<v1::QueryResultChunk>* Query(grpc::CallbackServerContext* ctx,
                                                        const v1::QueryRequest* request) override;
  grpc::ServerWriteReactor<v1::DatomChunk>* Datoms(grpc::CallbackServerContext* ctx,
                                                   const v1::DatomsRequest* request) override;
  grpc::ServerUnaryReactor* DbStats(grpc::CallbackServerContext* ctx,
                                    const v1::DbStatsRequest* request,
                                    v1::DbStatsResponse* response) override;
  grpc::ServerUnaryReactor* Transact(grpc::CallbackServerContext* ctx,
                                     const v1::TransactRequest* request,
                                     v1::TransactResponse* response) override;
  grpc::ServerUnaryReactor* Pull(grpc::CallbackServerContext* ctx, const v1::PullRequest* request,
                                 v1::PullResponse* response) override;

 private:
  // What a call may work with once admitted: the peer and the faults meant for it.
  struct Admission {
    grpc::Status status;  // not OK: refuse the call
    std::shared_ptr<client::LocalPeer> peer;
    std::optional<StreamFault> stream_fault;
    std::optional<std::string> reply_payload;
  };
  enum class CallKind : std::uint8_t { Stream, Unary };

  // Checks the token and the pending refusals and takes the faults of `kind`.
  Admission admit(const grpc::CallbackServerContext& ctx, CallKind kind);
  // Starts `task` on the run time and keeps its handle for stop(); with a `call`, a cancellation
  // of that call aborts the task.
  void run(asio::awaitable<void> task, std::shared_ptr<CallTask> call = nullptr);

  const std::optional<std::string> token_;
  mutable std::mutex mu_;
  std::shared_ptr<client::LocalPeer> peer_;
  bool stopped_ = false;
  std::size_t chunk_rows_ = 256;
  std::deque<grpc::Status> refusals_;
  std::optional<StreamFault> stream_fault_;
  std::optional<std::string> reply_payload_;
  std::uint64_t calls_ = 0;
  std::vector<runtime::TaskHandle> tasks_;
  // Shared with the tasks, which may outlive the server.
  const std::shared_ptr<std::atomic<std::uint64_t>> reads_stopped_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace velsar::standin
