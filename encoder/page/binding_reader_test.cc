/*
 * Runs readBindingEvents on a real thread against an in-memory subscription and checks what
 * reaches the payload queue. Each test counts the wait group up before starting the thread, since
 * the reader counts it off itself, and waits for both before the fake goes out of scope. The queue
 * holds one payload, so a second one blocks the reader until the test takes the first or closes
 * stop.
 */
#include "encoder/page/binding_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace encoder {
namespace {

using namespace std::chrono_literals;
using brpclient::runtime::BindingCalledReply;
// A binding-call subscription fed by the test.
class FakeSubscription : public brpclient::BindingCalledClient {
 public:
  void Push(std::string name, std::string payload) {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::move(name), std::move(payload), 1});
    }
    cv_.notify_all();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // Queued events win over stop: false means stop closed while nothing was queued and the
  // subscription had not ended.
  bool WaitReady(const base::Signal& stop) override {
    // Passing through the mutex before notifying keeps the wake-up from falling between the
    // waiter's check of stop and its sleep, where it would be lost.
    base::Watch w = stop.OnClose([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || ended_ || stop.Closed(); });
    return !events_.empty() || ended_;
  }
  base::Result<BindingCalledReply> Recv() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || ended_; });
    // Events pushed before End are still delivered; the error comes once they run out.
    if (events_.empty()) return base::Error::New("subscription ended");
    BindingCalledReply ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  base::Error Close() override {
    End();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BindingCalledReply> events_;
  bool ended_ = false;
};

TEST(BindingEventReaderTest, PassesOnlyTheBindingsPayloadsAndEndsWithSub) {
  FakeSubscription sub;
  base::WaitGroup wg;
  base::Queue<std::string> payloads(1);
  base::Signal stop;
  wg.Add();
  std::thread t(readBindingEvents, wg, payloads, std::ref(sub),
                std::string("sendWebMChunk"), stop);
  sub.Push("other", "x");
  // A longer name and, below, a different first letter: only an exact match passes.
  sub.Push("sendWebMChunkX", "y");
  sub.Push("sendWebMChunk", "first");
  sub.Push("SendWebMChunk", "z");
  sub.Push("sendWebMChunk", "second");
  EXPECT_EQ(payloads.Take(), "first");
  EXPECT_EQ(payloads.Take(), "second");
  sub.End();
  EXPECT_EQ(payloads.Take(), std::nullopt);  // closed when the sub ended
  wg.Wait();
  t.join();
}

TEST(BindingEventReaderTest, StopEndsItWhileWaitingToPut) {
  FakeSubscription sub;
  base::WaitGroup wg;
  base::Queue<std::string> payloads(1);
  base::Signal stop;
  wg.Add();
  std::thread t(readBindingEvents, wg, payloads, std::ref(sub),
                std::string("b"), stop);
  sub.Push("b", "1");
  sub.Push("b", "2");  // no room: nobody takes, the reader waits to put
  // Gives the reader time to queue "1" and block on "2" before stop closes.
  std::this_thread::sleep_for(50ms);
  stop.Close();
  wg.Wait();
  t.join();
  // What was queued before the stop can still be taken; "2" is dropped.
  EXPECT_EQ(payloads.Take(), "1");
  EXPECT_EQ(payloads.Take(), std::nullopt);
}

TEST(BindingEventReaderTest, StopEndsItWhileIdle) {
  FakeSubscription sub;
  base::WaitGroup wg;
  base::Queue<std::string> payloads(1);
  base::Signal stop;
  wg.Add();
  std::thread t(readBindingEvents, wg, payloads, std::ref(sub),
                std::string("b"), stop);
  stop.Close();
  wg.Wait();
  t.join();
  EXPECT_EQ(payloads.Take(), std::nullopt);
}

}  // namespace
}  // namespace encoder
