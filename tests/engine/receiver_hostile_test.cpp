// The receiver against a service that answers a description without end, or a byte now and
// then: reading stops at the limit and every request meets its deadline and minimum rate,
// so `get` ends with a sentence instead of reading for ever.

#include "errors.h"
#include "keys.h"
#include "loopback.h"
#include "receive_error.h"
#include "receiver.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// Answers every description request with a body that never ends, either at full speed or
// a byte every 100 ms.
class EndlessService : public Loopback {
 public:
  explicit EndlessService(bool drip) {
    server.Get(R"(/t/([A-Za-z0-9_-]{22})/manifest)",
               [this, drip](const httplib::Request&, httplib::Response& res) {
                 ++requests;
                 res.set_chunked_content_provider(
                     "application/json", [this, drip](size_t, httplib::DataSink& sink) {
                       if (stopping) return false;
                       if (drip) {
                         std::this_thread::sleep_for(100ms);
                         sent += 1;
                         return sink.write(" ", 1);
                       }
                       static const std::string block(64 * 1024, ' ');
                       sent += qint64(block.size());
                       return sink.write(block.data(), block.size());
                     });
               });
    start();
  }
  ~EndlessService() {
    stopping = true;
    stop();
  }
  QString link() const {
    return url("/t/" + TransferKeys::b64u(TransferKeys::randomBytes(16)) + "#k=" +
               TransferKeys::b64u(TransferKeys::randomBytes(32)));
  }

  std::atomic<int> requests{0};
  std::atomic<qint64> sent{0};
  std::atomic<bool> stopping{false};
};

TEST(ReceiverHostileTest, AnEndlessDescriptionIsReadOnlyUpToItsLimit) {
  EndlessService service(false);
  Receiver receiver;
  try {
    wait(receiver.open(ShareLink::parse(service.link())), 30s);
    ADD_FAILURE() << "an endless description was taken";
  } catch (const ReceiveError& e) {
    EXPECT_EQ(e.kind(), ReceiveError::Kind::unreadable);
  }
  // The limit is 1 MiB; what the socket buffers held beyond it is all that may have gone.
  EXPECT_LT(service.sent.load(), 16 * (1 << 20));
}

TEST(ReceiverHostileTest, ADrippingServiceIsCutOffByTheMinimumRateAndTheDeadline) {
  struct Case {
    const char* name;
    GetLimits limits;
    const char* says;
  };
  // A byte every 100 ms: 10 bytes a second, well under either floor.
  const std::vector<Case> cases = {
      {"minimum rate", {5s, 100, 1s, 60s}, "bytes a second"},
      {"deadline", {5s, 1, 60s, 1500ms}, "did not finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessService service(true);
    Receiver receiver(AeadOpener::best(), c.limits);
    QElapsedTimer clock;
    clock.start();
    try {
      wait(receiver.open(ShareLink::parse(service.link())), 60s);
      ADD_FAILURE() << "a dripping description was taken";
    } catch (const StoreException& e) {
      ASSERT_TRUE(e.cause());
      try {
        std::rethrow_exception(e.cause());
      } catch (const NetworkError& n) {
        EXPECT_NE(std::string(n.what()).find(c.says), std::string::npos) << n.what();
      }
    }
    EXPECT_EQ(service.requests.load(), 4);  // each try of the retry cut off alike
    EXPECT_LT(clock.elapsed(), 20'000);
  }
}

}  // namespace
