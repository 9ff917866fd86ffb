// The pipe transport: a launched browser's --remote-debugging-pipe, JSON
// messages each ended by a NUL byte, or CBOR messages each an envelope that
// gives its length (see cbor.h), written to the browser's fd 3 and read
// from its fd 4. As in the WebSocket transport, one I/O thread runs the
// reads and writes as asynchronous operations, so a large write never holds
// up the reading of replies, and callers only queue messages.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "language_server/browser/browserabstractions/brp_client/cbor.h"
#include "language_server/browser/browserabstractions/brp_client/conn.h"
#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"

namespace brpclient {
namespace {

namespace net = boost::asio;
using Descriptor = net::posix::stream_descriptor;

// What one read asks for; a message longer than this is read in as many.
constexpr size_t kReadBytes = 256 << 10;
// Past a message this large, its room is given back once it is handled.
constexpr size_t kKeepBytes = 16 << 20;

const char kNul[1] = {'\0'};

class PipeTransport final : public Transport {
 public:
  PipeTransport(int read_fd, int write_fd, PipeFormat format)
      : cbor_(format == PipeFormat::kCBOR),
        in_(ioc_, read_fd),
        out_(ioc_, write_fd),
        work_(net::make_work_guard(ioc_)) {}

  ~PipeTransport() override { Join(); }

  void Start(Callbacks cb) override {
    cb_ = std::move(cb);
    thread_ = std::thread([this] { ioc_.run(); });
    net::post(ioc_, [this] { ReadNext(); });
  }

  // On the JSON's size also in CBOR: the conversion adds at most 7 bytes
  // a map or number and 3 a string, far inside the 1 MiB between our limit
  // and the browser's for a message that large, which is one long string.
  Error Check(const std::string& msg) override {
    return CheckPipeMessage(msg.size());
  }

  void Send(std::shared_ptr<const std::string> msg,
            std::function<void(const Error&)> done) override {
    if (cbor_) {
      // Converted on the sender's thread, beside the I/O thread's work.
      Result<std::string> converted = JSONToCBOR(*msg);
      if (!converted.ok()) {
        net::post(ioc_, [done = std::move(done), err = converted.error()] {
          done(err);
        });
        return;
      }
      msg = std::make_shared<const std::string>(std::move(*converted));
    }
    net::post(ioc_,
              [this, msg = std::move(msg), done = std::move(done)]() mutable {
                queue_.push_back({std::move(msg), std::move(done)});
                if (queue_.size() == 1) WriteNext();
              });
  }

  Error Shutdown() override {
    if (ioc_.get_executor().running_in_this_thread()) return CloseBoth();
    std::promise<Error> p;
    std::future<Error> f = p.get_future();
    net::post(ioc_, [this, &p] { p.set_value(CloseBoth()); });
    return f.get();
  }

  void Join() override {
    std::lock_guard lock(join_mu_);
    if (!thread_.joinable()) return;
    net::post(ioc_, [this] { CloseBoth(); });
    work_.reset();
    thread_.join();
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> msg;
    std::function<void(const Error&)> done;
  };

  Error CloseBoth() {
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code in_err, out_err;
    in_.close(in_err);
    out_.close(out_err);
    if (in_err) return Error::New("close pipe: " + in_err.message());
    if (out_err) return Error::New("close pipe: " + out_err.message());
    return {};
  }

  // Room for the next read after the `used_` bytes of a message begun
  // (at most kMaxIncomingBytes, or Deliver failed): doubling, but never
  // past what the largest message and one read need, and not zeroed, so
  // that only what is read takes memory.
  void MakeRoom() {
    if (cap_ - used_ >= kReadBytes) return;
    const size_t want = std::max(
        std::min(cap_ * 2, kMaxIncomingBytes + kReadBytes), used_ + kReadBytes);
    auto grown = std::make_unique_for_overwrite<char[]>(want);
    if (used_ > 0) std::memcpy(grown.get(), buf_.get(), used_);
    buf_ = std::move(grown);
    cap_ = want;
  }

  void ReadNext() {
    MakeRoom();
    in_.async_read_some(
        net::buffer(buf_.get() + used_, cap_ - used_),
        [this](const boost::system::error_code& ec, size_t n) {
          if (ec == net::error::eof) {
            return cb_.on_read_failure(Error::New("read: end of the pipe"));
          }
          if (ec) {
            return cb_.on_read_failure(Error::New("read: " + ec.message()));
          }
          if (Error err = Deliver(n)) return cb_.on_read_failure(err);
          ReadNext();
        });
  }

  // Hands on every message that `n` more bytes complete; an error when the
  // message still open is already past the incoming limit, or is not CBOR
  // where CBOR is spoken.
  Error Deliver(size_t n) {
    size_t start = 0;
    if (cbor_) {
      used_ += n;
      if (Error err = DeliverCBOR(start)) return err;
    } else {
      size_t scan = used_;
      used_ += n;
      while (const void* nul =
                 std::memchr(buf_.get() + scan, '\0', used_ - scan)) {
        const size_t end = static_cast<const char*>(nul) - buf_.get();
        if (end - start > kMaxIncomingBytes) return IncomingTooLarge();
        cb_.on_message(std::string_view(buf_.get() + start, end - start));
        start = scan = end + 1;
      }
    }
    const size_t rest = used_ - start;
    if (rest > kMaxIncomingBytes) return IncomingTooLarge();
    if (start > 0 && rest > 0)
      std::memmove(buf_.get(), buf_.get() + start, rest);
    used_ = rest;
    if (cap_ > kKeepBytes && used_ < kReadBytes) {
      auto small = std::make_unique_for_overwrite<char[]>(kReadBytes * 2);
      if (used_ > 0) std::memcpy(small.get(), buf_.get(), used_);
      buf_ = std::move(small);
      cap_ = kReadBytes * 2;
    }
    return {};
  }

  // The whole envelopes from `start` on, each as its JSON; `start` ends
  // after the last.
  Error DeliverCBOR(size_t& start) {
    while (used_ - start >= kCBOREnvelopeHeader) {
      const std::string_view rest(buf_.get() + start, used_ - start);
      Result<size_t> size = CBORMessageSize(rest);
      if (!size.ok()) return size.error();
      if (*size > kMaxIncomingBytes) return IncomingTooLarge();
      if (rest.size() < *size) break;
      Result<std::string> json = CBORToJSON(rest.substr(0, *size));
      if (!json.ok()) return base::Wrap("brp: read", json.error());
      cb_.on_message(*json);
      start += *size;
    }
    return {};
  }

  void WriteNext() {
    if (closed_) {
      while (!queue_.empty()) {
        Outgoing o = std::move(queue_.front());
        queue_.pop_front();
        o.done(Error::New("write: connection closed"));
      }
      return;
    }
    const std::string& msg = *queue_.front().msg;
    const std::array<net::const_buffer, 2> parts = {
        net::buffer(msg), net::buffer(kNul, cbor_ ? 0 : sizeof kNul)};
    net::async_write(
        out_, parts, [this](const boost::system::error_code& ec, size_t) {
          Outgoing o = std::move(queue_.front());
          queue_.pop_front();
          o.done(ec ? Error::New("write: " + ec.message()) : Error());
          if (!queue_.empty()) WriteNext();
        });
  }

  const bool cbor_;
  net::io_context ioc_{1};
  Descriptor in_, out_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  Callbacks cb_;
  std::thread thread_;
  std::mutex join_mu_;
  // I/O thread only.
  bool closed_ = false;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, used_ = 0;
  std::deque<Outgoing> queue_;
};

}  // namespace

std::unique_ptr<Transport> NewPipeTransport(int read_fd, int write_fd,
                                            PipeFormat format) {
  return std::make_unique<PipeTransport>(read_fd, write_fd, format);
}

}  // namespace brpclient
