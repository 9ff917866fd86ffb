// The transport over a custom dialer's byte stream: JSON objects one after
// another, no framing. A reader thread cuts the incoming bytes at object
// ends; a writer thread drains the queue of outgoing messages.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "language_server/browser/browserabstractions/brp_client/conn.h"
#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"

namespace brpclient {
namespace {

namespace net = boost::asio;

// Finds where top-level JSON objects end in a byte stream.
class ObjectSplitter {
 public:
  // Feeds bytes; calls emit(message) for every complete object. The error
  // when the stream holds something other than objects, or an object past
  // the incoming limit.
  template <class Emit>
  Error Feed(const char* p, size_t n, Emit&& emit) {
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (depth_ == 0) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c != '{') return Error::New("read: message is not a JSON object");
        depth_ = 1;
        cur_.push_back(c);
        continue;
      }
      if (cur_.size() >= kMaxIncomingBytes) return IncomingTooLarge();
      cur_.push_back(c);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          emit(std::string_view(cur_));
          cur_.clear();
        }
      }
    }
    return {};
  }

 private:
  std::string cur_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

class StreamTransportImpl final : public Transport {
 public:
  explicit StreamTransportImpl(std::unique_ptr<ByteStream> s)
      : s_(std::move(s)), work_(net::make_work_guard(wioc_)) {}
  ~StreamTransportImpl() override { Join(); }

  void Start(Callbacks cb) override {
    cb_ = std::move(cb);
    writer_ = std::thread([this] { wioc_.run(); });
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // A byte stream has no frames, so there is no frame limit.
  Error Check(const std::string&) override { return {}; }

  void Send(std::shared_ptr<const std::string> msg,
            std::function<void(const Error&)> done) override {
    net::post(wioc_, [this, msg = std::move(msg), done = std::move(done)] {
      if (Shut()) return done(Error::New("write: connection closed"));
      Error err = s_->Write(*msg);
      done(err ? Wrap("write", err) : err);
    });
  }

  Error Shutdown() override {
    std::lock_guard lock(mu_);
    if (shut_) return {};
    shut_ = true;
    return s_->Close();
  }

  void Join() override {
    std::lock_guard lock(join_mu_);
    if (!reader_.joinable()) return;
    Shutdown();
    work_.reset();
    writer_.join();
    reader_.join();
  }

 private:
  bool Shut() {
    std::lock_guard lock(mu_);
    return shut_;
  }

  void ReadLoop() {
    ObjectSplitter split;
    char buf[64 * 1024];
    for (;;) {
      Result<size_t> n = s_->Read(buf, sizeof buf);
      if (!n.ok()) {
        cb_.on_read_failure(Wrap("read", n.error()));
        return;
      }
      if (*n == 0) {
        cb_.on_read_failure(Error::New("read: end of stream"));
        return;
      }
      if (Error err = split.Feed(
              buf, *n, [&](std::string_view m) { cb_.on_message(m); })) {
        cb_.on_read_failure(err);
        return;
      }
    }
  }

  std::unique_ptr<ByteStream> s_;
  net::io_context wioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  Callbacks cb_;
  std::thread writer_, reader_;
  std::mutex mu_, join_mu_;
  bool shut_ = false;
};

}  // namespace

std::unique_ptr<Transport> StreamTransport(std::unique_ptr<ByteStream> s) {
  return std::make_unique<StreamTransportImpl>(std::move(s));
}

}  // namespace brpclient
