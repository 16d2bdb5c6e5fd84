/*
 * Checks unary calls and server streams made by coroutines against a live test server, looking at
 * both what the caller receives and what the server saw. The simpler tests block the test thread
 * on one coroutine at a time; the concurrency and abort tests spawn tasks and join them.
 * Server-side counters tell whether a call was started, is hanging or was cancelled, so tests wait
 * on these before they act or judge. Failures are read from the returned values as gRPC statuses.
 */
#include "runtime/grpc_call.hpp"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "tests/cpp/runtime/test_service.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velsar::runtime {
namespace {

using support::block_on;
using support::method;
using support::TestServer;

class GrpcCall : public ::testing::Test {
 protected:
  // Each test has its own server, stopped at its end.
  TestServer server;
  // Built from server, so it has to be declared after it; members are destroyed in reverse, which
  // drops this reference to the channel before the server goes.
  std::shared_ptr<grpc::Channel> channel = server.channel();
  const int hanging_before = server.hanging_calls();
  const int cancelled_before = server.cancelled_calls();

  // Waits until `n` more calls than at the test's start are hanging / have seen their cancellation.
  bool wait_for_hanging(int n) const { return server.wait_for_hanging(hanging_before + n); }
  bool wait_for_cancelled(int n) const { return server.wait_for_cancelled(cancelled_before + n); }

  UnaryOutcome call(const char* name, std::string request, CallSetup setup = {}) {
    return block_on(unary_call(channel, method(name), std::move(request), std::move(setup)));
  }
};

TEST_F(GrpcCall, UnaryRepliesComeBackAsBytes) {
  const std::vector<std::string> requests = {
      "",                                    // an empty message is still a message
      std::string("a\0b\xff", 4),            // any bytes
      std::string(1 << 20, 'x'),             // larger than one transport frame
  };
  for (const std::string& request : requests) {
    UnaryOutcome out = call("Echo", request);
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    // A reply is optional apart from the status: the empty request must come back as a present,
    // empty string, not as no reply.
    ASSERT_TRUE(out.reply.has_value()) << request.size();
    EXPECT_EQ(*out.reply, request);
  }
}

TEST_F(GrpcCall, UnaryOutcomes) {
  struct Case {
    const char* method;
    grpc::StatusCode code;
    std::string message;
    bool reply;
  };
  const Case cases[] = {
      {"NoReply", grpc::StatusCode::OK, "", false},
      {"Fail", grpc::StatusCode::NOT_FOUND, "the request text", false},
      {"NoSuchMethod", grpc::StatusCode::UNIMPLEMENTED, "", false},
  };
  for (const Case& c : cases) {
    UnaryOutcome out = call(c.method, "the request text");
    EXPECT_EQ(out.status.error_code(), c.code) << c.method;
    EXPECT_EQ(out.status.error_message(), c.message) << c.method;
    EXPECT_EQ(out.reply.has_value(), c.reply) << c.method;
  }
}

TEST_F(GrpcCall, SetupAddsMetadataOrFailsTheCallUnsent) {
  UnaryOutcome out = call("Metadata", "x-probe", [](grpc::ClientContext& ctx) {
    ctx.AddMetadata("x-probe", "value one");
    return grpc::Status::OK;
  });
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.reply, "value one");

  // Read after the Metadata call, so that call is already counted and an increase would have to
  // come from the two refused ones.
  const int before = server.calls_started();
  out = call("Echo", "never sent", [](grpc::ClientContext&) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "refused by setup");
  });
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(out.status.error_message(), "refused by setup");
  EXPECT_FALSE(out.reply.has_value());
  auto stream = block_on(open_server_stream(channel, method("Stream"), "3", [](grpc::ClientContext&) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "refused by setup");
  }));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().error_message(), "refused by setup");
  EXPECT_EQ(server.calls_started(), before);
}

// Reads a stream to its end: the messages, then the final outcome ("" for a clean end).
struct Drained {
  std::vector<std::string> messages;
  std::optional<grpc::Status> failure;
  bool again_same = false;  // a further next() gives the same end
};

// next() has three results: an error, a value holding no message (the clean end), or a message.
// The loop goes on only for the last; either end is followed by one more next() to check that the
// end is stable.
asio::awaitable<Drained> drain(ServerStream& stream) {
  Drained d;
  for (;;) {
    auto item = co_await stream.next();
    if (item && *item) {
      d.messages.push_back(**item);
      continue;
    }
    if (!item) d.failure = item.error();
    auto again = co_await stream.next();
    d.again_same = item ? (again && !*again)
                        : (!again && again.error().error_code() == item.error().error_code());
    co_return d;
  }
}

std::vector<std::string> counting(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(GrpcCall, ServerStreamsEndCleanlyOrWithTheirStatus) {
  struct Case {
    const char* method;
    const char* request;
    std::vector<std::string> messages;
    grpc::StatusCode end;
  };
  const Case cases[] = {
      {"Stream", "3", {"0", "1", "2"}, grpc::StatusCode::OK},
      {"Stream", "500", counting(500), grpc::StatusCode::OK},  // read one at a time, on demand
      {"Stream", "0", {}, grpc::StatusCode::OK},  // ends without sending anything
      {"StreamThenFail", "", {"first"}, grpc::StatusCode::ABORTED},
      {"Fail", "gone", {}, grpc::StatusCode::NOT_FOUND},  // refused: the open itself fails
  };
  for (const Case& c : cases) {
    auto opened = block_on(open_server_stream(channel, method(c.method), c.request, {}));
    if (!opened) {
      EXPECT_EQ(opened.error().error_code(), c.end) << c.method;
      EXPECT_TRUE(c.messages.empty()) << c.method;
      continue;
    }
    // NOT_FOUND marks the one case whose open must fail, so reaching this line with it means the
    // refusal was missed. StreamThenFail does get here, since its status follows a message.
    ASSERT_NE(c.end, grpc::StatusCode::NOT_FOUND) << "a failing call was accepted";
    Drained d = block_on(drain(**opened));
    EXPECT_EQ(d.messages, c.messages) << c.method << " " << c.request;
    EXPECT_EQ(d.failure ? d.failure->error_code() : grpc::StatusCode::OK, c.end) << c.method;
    EXPECT_TRUE(d.again_same) << c.method;
  }
}

TEST_F(GrpcCall, ConcurrentCallsFromManyTasksEachGetTheirOwnReply) {
  constexpr int kTasks = 64;
  std::atomic<int> right{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // The lambda captures nothing and takes what it needs as parameters, because parameters are
    // kept in the coroutine frame while captures would die with the temporary closure. The counter
    // is passed by reference and has to stay alive until the joins below.
    tasks.push_back(spawn([](std::shared_ptr<grpc::Channel> ch, int i,
                             std::atomic<int>& right) -> asio::awaitable<void> {
      const std::string request = "request " + std::to_string(i);
      UnaryOutcome out = co_await unary_call(ch, method("Echo"), request, {});
      auto stream = co_await open_server_stream(ch, method("Stream"), std::to_string(i % 5), {});
      int messages = 0;
      if (stream) {
        for (;;) {
          auto item = co_await (*stream)->next();
          if (!item || !*item) break;
          ++messages;
        }
      }
      // Distinct requests and varying stream lengths expose mixed-up replies: task 7 must get
      // "request 7" back and exactly 2 messages.
      if (out.status.ok() && out.reply == request && messages == i % 5) ++right;
    }(channel, i, right)));
  }
  for (const TaskHandle& t : tasks) ASSERT_TRUE(block_on(t.join()));
  EXPECT_EQ(right, kTasks);
}

TEST_F(GrpcCall, AStreamIsAcceptedBeforeItsFirstMessage) {
  // Hang sends its initial metadata and then nothing: the open completes all the same.
  auto opened = block_on(open_server_stream(channel, method("Hang"), "", {}));
  ASSERT_TRUE(opened.has_value()) << opened.error().error_message();
  // The server must be inside the call before the stream is dropped, so that there is a call there
  // to see the cancellation.
  ASSERT_TRUE(wait_for_hanging(1));
  // Dropping the stream cancels the call on the server.
  opened->reset();
  EXPECT_TRUE(wait_for_cancelled(1));
}

TEST_F(GrpcCall, CallsOnAChannelToAClosedPortFailUnavailable) {
  auto closed = grpc::CreateChannel(support::closed_address(), grpc::InsecureChannelCredentials());
  UnaryOutcome out = block_on(unary_call(closed, method("Echo"), "x", {}));
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(out.reply.has_value());
  auto opened = block_on(open_server_stream(closed, method("Stream"), "1", {}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Cancelling the awaiting task cancels the call; the call reports CANCELLED to the task.
struct Observed {
  std::atomic<bool> reading{false};  // the stream is open and next() is about to be awaited
  std::atomic<bool> done{false};
  std::atomic<int> code{-1};
};

TEST_F(GrpcCall, AbortingTheAwaitingTaskCancelsTheCall) {
  // Three places where a task can be suspended: awaiting a unary reply, awaiting the acceptance of
  // a stream the server stays silent on, and awaiting a stream's next message.
  enum class Where { Unary, OpenSilent, Next };
  const Where cases[] = {Where::Unary, Where::OpenSilent, Where::Next};
  // Runs on across the cases, because the fixture's baseline is fixed at the start of the test:
  // the waits ask for 1, 2 and then 3 calls.
  int hanging = 0;
  for (Where where : cases) {
    Observed seen;
    TaskHandle task = spawn([](std::shared_ptr<grpc::Channel> ch, Where w,
                               Observed& o) -> asio::awaitable<void> {
      grpc::Status status;
      if (w == Where::Unary) {
        status = (co_await unary_call(ch, method("Hang"), "", {})).status;
      } else if (w == Where::OpenSilent) {
        auto opened = co_await open_server_stream(ch, method("HangSilent"), "", {});
        status = opened ? grpc::Status::OK : opened.error();
      } else {
        auto opened = co_await open_server_stream(ch, method("Hang"), "", {});
        if (!opened) {
          status = opened.error();
        } else {
          // The abort is delivered on this task's strand, so it arrives once next() is suspended.
          o.reading = true;
          auto item = co_await (*opened)->next();
          status = item ? grpc::Status::OK : item.error();
        }
      }
      o.code = status.error_code();
      o.done = true;
    }(channel, where, seen));
    ASSERT_TRUE(wait_for_hanging(++hanging));
    // For Next the server may count the call as hanging before the client's open has completed;
    // aborting then would test the open instead of next().
    if (where == Where::Next) {
      while (!seen.reading) std::this_thread::yield();
    }
    task.abort();
    // The join comes first so that the task has finished with seen, which is new for each case.
    // The done flag then shows that the coroutine resumed with the status and ran to its end
    // instead of being dropped where it was suspended.
    EXPECT_TRUE(block_on(task.join()));
    EXPECT_TRUE(seen.done);
    EXPECT_EQ(seen.code, grpc::StatusCode::CANCELLED) << static_cast<int>(where);
    EXPECT_TRUE(wait_for_cancelled(hanging));
  }
}

}  // namespace
}  // namespace velsar::runtime
