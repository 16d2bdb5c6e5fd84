#include "protocol/client_call.hpp"

namespace velsar::protocol {

grpc::Status ClientCall::check_ready() const {
  if (channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_SHUTDOWN) {
    return not_ready_status(kNotReadyCause);
  }
  return grpc::Status::OK;
}

namespace {

// gRPC takes deadlines on the system clock. The time left is measured on the steady clock and
// added to the system clock's now; a deadline the system clock cannot hold is no deadline. A
// deadline already over fails the call unsent, as gRPC would fail it (gRPC itself may still
// complete a fast call whose deadline passes while it is being sent).
grpc::Status set_deadline(grpc::ClientContext& context, Deadline deadline) {
  if (deadline == kNoDeadline) return grpc::Status::OK;
  using System = std::chrono::system_clock;
  const auto steady_now = std::chrono::steady_clock::now();
  if (deadline <= steady_now) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  const System::time_point system_now = System::now();
  // Both positive (deadline > steady_now, a steady clock counts from a point in the past), so the
  // difference does not overflow.
  const auto left = std::chrono::duration_cast<System::duration>(deadline - steady_now);
  if (left <= System::time_point::max() - system_now) context.set_deadline(system_now + left);
  return grpc::Status::OK;
}

}  // namespace

runtime::CallSetup ClientCall::setup(Deadline deadline) const {
  return [interceptor = interceptor_, deadline](grpc::ClientContext& context) {
    RequestMetadata metadata;
    grpc::Status status = interceptor.call(metadata);
    if (!status.ok()) return status;
    metadata.apply_to(context);
    return set_deadline(context, deadline);
  };
}

}  // namespace velsar::protocol
