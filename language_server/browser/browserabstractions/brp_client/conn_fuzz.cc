// Fuzzes the connection's handling of incoming messages: replies, errors,
// events and garbage, as a dialer's byte stream delivers them. Two calls and
// a binding-call subscription wait on the connection; the input then arrives
// in pieces, followed by the end of the stream. Nothing may crash or hang.
//
// Input: the first byte is the read size (0: all at once), the rest is what
// the browser sends. The calls get ids 1 (Runtime.evaluate) and 2
// (Target.createTarget).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/task/context.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace {

using namespace std::chrono_literals;

// Bounds every wait here, so a lost reply shows as an error, not a hang.
constexpr auto kTimeout = 2s;

// Cancels the context of the input being run once its time is up. One
// thread for the whole run rather than a deadline per input: a deadline
// keeps its context's memory until it passes, which looks to libFuzzer like
// a leak in every input and makes it scan for leaks each time.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog;  // with its thread, lives to the exit
    return *w;
  }
  void Arm(base::CancelFunc cancel) {
    {
      std::lock_guard lock(mu_);
      cancel_ = std::move(cancel);
      when_ = std::chrono::steady_clock::now() + kTimeout;
      armed_ = true;
    }
    cv_.notify_one();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cancel_ = {};
  }

 private:
  Watchdog() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!armed_) {
        cv_.wait(lock);
      } else if (std::chrono::steady_clock::now() < when_) {
        cv_.wait_until(lock, when_);
      } else {
        base::CancelFunc cancel = std::move(cancel_);
        armed_ = false;
        lock.unlock();
        cancel();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point when_;
  base::CancelFunc cancel_;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;
  bool closed = false;
};

// Holds the input back until both requests are written, so that the
// replies find their calls waiting; then hands it out in pieces.
class FuzzStream final : public brpclient::ByteStream {
 public:
  FuzzStream(std::shared_ptr<Shared> sh, std::string data, size_t step)
      : sh_(std::move(sh)), data_(std::move(data)), step_(step) {}

  brpclient::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(sh_->mu);
    sh_->cv.wait_for(lock, kTimeout,
                     [&] { return sh_->writes >= 2 || sh_->closed; });
    if (sh_->closed) return size_t{0};
    size_t k = std::min({n, data_.size() - pos_, step_ ? step_ : n});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  brpclient::Error Write(std::string_view) override {
    {
      std::lock_guard lock(sh_->mu);
      ++sh_->writes;
    }
    sh_->cv.notify_all();
    return {};
  }
  brpclient::Error Close() override {
    {
      std::lock_guard lock(sh_->mu);
      sh_->closed = true;
    }
    sh_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto sh = std::make_shared<Shared>();
  auto stream = std::make_unique<FuzzStream>(
      sh, std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
      data[0]);
  brpclient::Dialer dial = [&stream](const base::Context&, const std::string&)
      -> brpclient::Result<std::unique_ptr<brpclient::ByteStream>> {
    return std::unique_ptr<brpclient::ByteStream>(std::move(stream));
  };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Watchdog::Get().Arm(cancel);
  auto holder =
      brpclient::NewHolder(ctx, "ws://127.0.0.1:1/devtools/fuzz", dial);
  if (!holder.ok()) std::abort();
  brpclient::Holder& h = **holder;
  auto sub = h.Client->Runtime.BindingCalled(ctx);
  if (!sub.ok()) std::abort();

  const base::Context call_ctx = ctx;  // lambdas cannot capture bindings
  std::thread first([&] {
    auto r = h.Client->Runtime.Evaluate(call_ctx, {"1+1", false});
    if (r.ok() && r->exceptionDetails && r->exceptionDetails->exception) {
      (void)r->exceptionDetails->exception->description.value_or("unknown");
    }
  });
  {
    // Id 2 goes to the second call only once the first has taken id 1.
    std::unique_lock lock(sh->mu);
    sh->cv.wait_for(lock, kTimeout,
                    [&] { return sh->writes >= 1 || sh->closed; });
  }
  auto created = h.CreateHiddenTarget(ctx, "about:blank");
  if (!created.ok() && created.error().text().empty()) std::abort();
  first.join();

  // The end of the stream ends the subscription after what it buffered.
  base::Signal never;
  while ((*sub)->WaitReady(never)) {
    auto ev = (*sub)->Recv();
    if (!ev.ok()) break;
  }
  h.Close();
  Watchdog::Get().Disarm();
  cancel();
  return 0;
}
