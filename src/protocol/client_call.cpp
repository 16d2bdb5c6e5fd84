#include "protocol/client_call.hpp"

namespace velsar::protocol {

grpc::Status ClientCall::check_ready() const {
  if (channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_SHUTDOWN) {
    return not_ready_status(kNotReadyCause);
  }
  return grpc::Status::OK;
}

runtime::CallSetup ClientCall::setup() const {
  return [interceptor = interceptor_](grpc::ClientContext& context) {
    RequestMetadata metadata;
    grpc::Status status = interceptor.call(metadata);
    if (status.ok()) metadata.apply_to(context);
    return status;
  };
}

}  // namespace velsar::protocol
