#include "language_server/browser/browserabstractions/brp_client/testing/standin.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace brpclient::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using nlohmann::json;

// Sets no kind, so it relies on the default that Reply gives that field.
Reply Reply::Result(json result) {
  Reply r;
  r.result = std::move(result);
  return r;
}
Reply Reply::Error(int64_t code, std::string message, std::string data) {
  Reply r;
  r.kind = Kind::kError;
  r.code = code;
  r.message = std::move(message);
  r.data = std::move(data);
  return r;
}
Reply Reply::NoReply() {
  Reply r;
  r.kind = Kind::kNoReply;
  return r;
}
Reply Reply::Drop() {
  Reply r;
  r.kind = Kind::kDrop;
  return r;
}
Reply Reply::Raw(std::string text) {
  Reply r;
  r.kind = Kind::kRaw;
  r.raw = std::move(text);
  return r;
}
Reply& Reply::After(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}
// Takes effect when the request is handled, even if the answer itself is delayed. The connection
// stays open, but with no read pending a close by the client goes unnoticed until a write fails or
// this side closes.
Reply& Reply::ThenStopReading() {
  stop_reading = true;
  return *this;
}
// Events go out after the reply, in the order added and in the request's session. They are sent
// for NoReply and Raw too, but not for Drop, which closes first.
Reply& Reply::WithEvent(std::string method, json params) {
  events.push_back({std::move(method), std::move(params)});
  return *this;
}

namespace {

// Counts the bytes read from a socket, for tests that look at the wire.
class CountingPolicy {
 public:
  explicit CountingPolicy(std::shared_ptr<std::atomic<uint64_t>> n)
      : n_(std::move(n)) {}

 private:
  // Beast calls the private hooks below through this friend class.
  friend class beast::rate_policy_access;
  // As the available byte count this means no throttling; the policy is here only for its read
  // hook.
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return kAll; }
  size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(size_t n) noexcept { *n_ += n; }
  void transfer_write_bytes(size_t) noexcept {}
  void on_timer() noexcept {}
  std::shared_ptr<std::atomic<uint64_t>> n_;
};

using Socket = beast::basic_stream<tcp, net::any_io_executor, CountingPolicy>;

}  // namespace

// The mutex covers only the second group of fields. The first group has no lock, so once the
// thread runs, it may be touched only from ioc handlers or through Run.
struct StandIn::Impl {
  struct Session : std::enable_shared_from_this<Session> {
    // ws is declared before rx, so the counter is copied into the policy before it is moved into
    // rx.
    Session(Impl* owner, int index, tcp::socket sock,
            std::shared_ptr<std::atomic<uint64_t>> counter)
        : impl(owner),
          index(index),
          ws(CountingPolicy(counter), std::move(sock)),
          rx(std::move(counter)) {}
    Impl* impl;
    int index;
    websocket::stream<Socket> ws;
    std::shared_ptr<std::atomic<uint64_t>> rx;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The front element is the message being written; the rest wait behind it.
    std::deque<std::shared_ptr<std::string>> out;
    // Set once the WebSocket handshake is done and not reset on close, so a usable session is one
    // with open true and closed false.
    bool open = false;
    bool closed = false;
  };

  // One wss:// connection: TLS ends here and the bytes go on to the
  // WebSocket port, as a TLS-terminating proxy passes them.
  struct Relay {
    Relay(tcp::socket s, ssl::context& c)
        : tls(std::move(s), c), plain(tls.get_executor()) {}
    ssl::stream<tcp::socket> tls;
    tcp::socket plain;
    std::array<char, 16384> up;
    std::array<char, 16384> down;
    bool closed = false;
  };

  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  net::io_context ioc{1};
  // Keeps ioc.run() from returning while nothing is pending; the destructor releases it.
  net::executor_work_guard<net::io_context::executor_type> work{
      net::make_work_guard(ioc)};
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::optional<ssl::context> tls;
  tcp::acceptor tls_acceptor{ioc};
  int tls_port = 0;
  std::thread thread;

  // I/O thread only.
  std::map<std::string, Handler> handlers;
  Handler any;
  std::vector<std::shared_ptr<Session>> sessions;
  // Holds the timers of delayed replies so that the destructor can cancel them.
  std::set<std::shared_ptr<net::steady_timer>> timers;
  std::set<std::shared_ptr<Relay>> relays;
  int targets = 0;
  int attached = 0;

  // Shared with test threads.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  std::vector<std::string> offers;
  // Indexed by connection number, like offers. Entries outlive their sessions, so the bytes of a
  // closed connection can still be asked for.
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> counters;
  std::vector<std::string> server_names;
  int accepted = 0;
  int open_count = 0;

  // Runs f on the I/O thread and blocks until its result is there, which is why callers can
  // capture locals by reference. It must not be called from a request handler: that already
  // occupies the only I/O thread, so the posted task would never start and get() would wait
  // forever.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    net::post(ioc, [&task] { task(); });
    return fut.get();
  }

  void Accept() {
    acceptor.async_accept([self = this](beast::error_code ec,
                                        tcp::socket sock) {
      if (ec) return;  // acceptor closed
      auto counter = std::make_shared<std::atomic<uint64_t>>(0);
      int index;
      {
        // The number and both list entries are made under one lock, so offers[i] and counters[i]
        // always belong to connection i. The offer stays empty until the handshake request has
        // been read.
        std::lock_guard lock(self->mu);
        index = self->accepted++;
        self->counters.push_back(counter);
        self->offers.emplace_back();
      }
      auto s = std::make_shared<Session>(self, index, std::move(sock), counter);
      self->sessions.push_back(s);
      self->ReadHandshake(s);
      self->Accept();
    });
  }

  void ReadHandshake(const std::shared_ptr<Session>& s) {
    // The upgrade request is read here rather than by Beast so that its extension offer can be
    // recorded; AcceptWs then passes the parsed request to async_accept.
    http::async_read(s->ws.next_layer(), s->buf, s->req,
                     [this, s](beast::error_code ec, size_t) {
                       if (ec) return CloseSession(s);
                       std::string offer(
                           s->req[http::field::sec_websocket_extensions]);
                       {
                         std::lock_guard lock(mu);
                         offers[s->index] = offer;
                       }
                       AcceptWs(s);
                     });
  }

  void AcceptWs(const std::shared_ptr<Session>& s) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = opts.deflate != Options::Deflate::kDecline;
    s->ws.set_option(pmd);
    // Zero lifts Beast's limit on the size of an incoming message.
    s->ws.read_message_max(0);
    // Keeps Beast from splitting an outgoing message by itself. Compressed output still passes
    // through the write buffer and is framed one bufferful at a time, hence the large buffer.
    s->ws.auto_fragment(false);
    s->ws.write_buffer_bytes(1 << 20);
    bool plain = opts.deflate == Options::Deflate::kAcceptWithoutParams;
    s->ws.set_option(websocket::stream_base::decorator(
        [plain](websocket::response_type& res) {
          // The header is present only if Beast accepted the client's offer. Replacing its value
          // drops the negotiated parameters; without the check, a client that offered nothing
          // would be told that compression is on.
          if (plain && res.count(http::field::sec_websocket_extensions)) {
            res.set(http::field::sec_websocket_extensions,
                    "permessage-deflate");
          }
        }));
    s->ws.async_accept(s->req, [this, s](beast::error_code ec) {
      if (ec) return CloseSession(s);
      s->open = true;
      {
        std::lock_guard lock(mu);
        ++open_count;
      }
      cv.notify_all();
      s->buf.clear();
      Read(s);
    });
  }

  void Read(const std::shared_ptr<Session>& s) {
    s->ws.async_read(s->buf, [this, s](beast::error_code ec, size_t) {
      if (ec) return CloseSession(s);
      std::string text = beast::buffers_to_string(s->buf.cdata());
      s->buf.consume(s->buf.size());
      // The next read starts only after the handler has run, so requests of one connection are
      // handled in order, and a handler that blocks stalls every connection.
      if (OnRequest(s, std::move(text)) && !s->closed) Read(s);
    });
  }

  // False when the connection is no longer to be read.
  bool OnRequest(const std::shared_ptr<Session>& s, std::string text) {
    Request req;
    req.connection = s->index;
    req.size = text.size();
    // Text that does not parse yields a discarded value, not an exception. Such a message fails
    // is_object() but is still logged, with its size and text, and still gets a reply chosen
    // below.
    json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (msg.is_object()) {
      if (auto it = msg.find("id"); it != msg.end() && it->is_number_integer())
        req.id = it->get<int64_t>();
      if (auto it = msg.find("method"); it != msg.end() && it->is_string())
        req.method = it->get<std::string>();
      if (auto it = msg.find("sessionId"); it != msg.end() && it->is_string())
        req.session_id = it->get<std::string>();
      if (auto it = msg.find("params"); it != msg.end())
        req.params = std::move(*it);
    }
    // Only texts up to 1 MiB are kept: one of 1048576 bytes is stored, one of 1048577 leaves just
    // its size.
    if (text.size() <= (1u << 20)) req.text = std::move(text);
    {
      // Logged before the handler runs, so a test woken by WaitForRequests may look before the
      // reply has been sent.
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    cv.notify_all();

    Reply reply;
    // A handler for the exact method wins, then the catch-all, then the two built-in answers.
    // Setting a catch-all therefore also replaces the built-ins. A method that matches nothing
    // gets a default Reply.
    if (auto it = handlers.find(req.method); it != handlers.end()) {
      reply = it->second(req);
    } else if (any) {
      reply = any(req);
    } else if (req.method == "Target.createTarget") {
      // The counter is shared by all connections and raised first, so the first id is
      // standin-target-1.
      reply = Reply::Result(
          {{"targetId", "standin-target-" + std::to_string(++targets)}});
    } else if (req.method == "Target.attachToTarget") {
      reply = Reply::Result(
          {{"sessionId", "standin-session-" + std::to_string(++attached)}});
    }
    // Taken now because the delayed branch moves reply into the timer's handler.
    bool go_on = !reply.stop_reading;
    if (reply.delay.count() > 0) {
      // Reading goes on while the timer runs, so answers can overtake each other: if request 1 is
      // delayed by 50 ms and request 2 is not, 2 may be answered first.
      auto timer = std::make_shared<net::steady_timer>(ioc, reply.delay);
      timers.insert(timer);
      timer->async_wait([this, s, timer, id = req.id, session = req.session_id,
                         reply = std::move(reply)](beast::error_code ec) {
        timers.erase(timer);
        // A cancelled timer sends nothing. One that fires after its session has closed is stopped
        // by the check at the top of Answer.
        if (!ec) Answer(s, id, session, reply);
      });
      return go_on;
    }
    Answer(s, req.id, req.session_id, reply);
    return go_on;
  }

  // `msg` as sent in the flattened session `session` (none when empty).
  static std::string InSession(json msg, const std::string& session) {
    if (!session.empty()) msg["sessionId"] = session;
    return msg.dump();
  }

  void Answer(const std::shared_ptr<Session>& s, int64_t id,
              const std::string& session, const Reply& reply) {
    if (s->closed) return;
    switch (reply.kind) {
      case Reply::Kind::kNoReply:
        break;
      case Reply::Kind::kDrop:
        // Returns rather than breaks, so the events of a dropped reply are not sent.
        return CloseSession(s);
      case Reply::Kind::kRaw:
        Send(s, reply.raw);
        break;
      case Reply::Kind::kResult:
        Send(s, InSession({{"id", id}, {"result", reply.result}}, session));
        break;
      case Reply::Kind::kError: {
        json err = {{"code", reply.code}, {"message", reply.message}};
        if (!reply.data.empty()) err["data"] = reply.data;
        Send(s, InSession({{"id", id}, {"error", err}}, session));
        break;
      }
    }
    for (const auto& ev : reply.events) {
      Send(s,
           InSession({{"method", ev.method}, {"params", ev.params}}, session));
    }
  }

  // Beast allows one outstanding async_write per stream. A size of 1 after the push means that
  // nothing was in flight, so the write starts here; otherwise WriteNext gets to the message. With
  // three quick sends, the first starts writing and the other two follow from its completion
  // handlers.
  void Send(const std::shared_ptr<Session>& s, std::string text) {
    if (s->closed || !s->open) return;
    s->out.push_back(std::make_shared<std::string>(std::move(text)));
    if (s->out.size() == 1) WriteNext(s);
  }

  void WriteNext(const std::shared_ptr<Session>& s) {
    s->ws.async_write(net::buffer(*s->out.front()),
                      [this, s](beast::error_code ec, size_t) {
                        // A close while the write was in flight has
                        // emptied the queue already.
                        if (ec || s->closed) return CloseSession(s);
                        s->out.pop_front();
                        if (!s->out.empty()) WriteNext(s);
                      });
  }

  // Ends the TCP connection without a WebSocket close frame, so the client sees the stream break
  // off. Pending operations then complete with an error and call this again, which the closed flag
  // turns into a no-op. The pointer is taken by value so that the session survives its removal
  // from the list.
  void CloseSession(std::shared_ptr<Session> s) {
    if (s->closed) return;
    s->closed = true;
    s->out.clear();
    beast::error_code ignored;
    s->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    s->ws.next_layer().socket().close(ignored);
    // A session that failed in its handshake was never counted as open, so it must not lower the
    // count.
    if (s->open) {
      {
        std::lock_guard lock(mu);
        --open_count;
      }
      cv.notify_all();
    }
    std::erase(sessions, s);
  }

  void AcceptTls() {
    tls_acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // acceptor closed
      auto r = std::make_shared<Relay>(std::move(sock), *tls);
      relays.insert(r);
      // One name is recorded per finished handshake attempt, failed ones included; it is empty
      // when the client sent no server name.
      r->tls.async_handshake(
          ssl::stream_base::server, [this, r](beast::error_code ec) {
            // Also when the client refused the certificate.
            const char* name = SSL_get_servername(r->tls.native_handle(),
                                                  TLSEXT_NAMETYPE_host_name);
            {
              std::lock_guard lock(mu);
              server_names.emplace_back(name ? name : "");
            }
            cv.notify_all();
            if (ec) return CloseRelay(r);
            tcp::endpoint behind(net::ip::make_address("127.0.0.1"), port);
            // The relay is an ordinary client of the plain port. A wss connection thus gets its
            // number only after TLS succeeds, and its byte counter sees decrypted bytes, not TLS
            // records.
            r->plain.async_connect(behind, [this, r](beast::error_code ec) {
              if (ec) return CloseRelay(r);
              // The two directions run independently, each with its own buffer.
              Pump(r, r->tls, r->plain, r->up);
              Pump(r, r->plain, r->tls, r->down);
            });
          });
      AcceptTls();
    });
  }

  // Copies one direction: read some bytes, write all of them, then read again, so the buffer is
  // not refilled while it is being written. from, to and buf are members of *r, which the captured
  // pointer keeps alive. An end or error on either side closes both.
  template <class From, class To>
  void Pump(const std::shared_ptr<Relay>& r, From& from, To& to,
            std::array<char, 16384>& buf) {
    from.async_read_some(net::buffer(buf), [this, r, &from, &to, &buf](
                                               beast::error_code ec, size_t n) {
      if (ec || r->closed) return CloseRelay(r);
      net::async_write(
          to, net::buffer(buf.data(), n),
          [this, r, &from, &to, &buf](beast::error_code ec, size_t) {
            if (ec || r->closed) return CloseRelay(r);
            Pump(r, from, to, buf);
          });
    });
  }

  void CloseRelay(std::shared_ptr<Relay> r) {
    if (r->closed) return;
    r->closed = true;
    beast::error_code ignored;
    r->tls.lowest_layer().close(ignored);
    r->plain.close(ignored);
    relays.erase(r);
  }

  // Aborts when the files do not load: the test cannot go on without them.
  void ListenTls() {
    beast::error_code ec;
    // The context takes ownership of the raw SSL_CTX. Each later step is skipped once ec is set,
    // so the message below reports the first failure.
    tls.emplace(SSL_CTX_new(TLS_server_method()));
    tls->use_certificate_chain_file(opts.tls_cert_file, ec);
    if (!ec)
      tls->use_private_key_file(opts.tls_key_file, ssl::context::pem, ec);
    // Port 0 lets the system choose a free port, which is read back after listening.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    if (!ec) tls_acceptor.open(ep.protocol(), ec);
    if (!ec) tls_acceptor.bind(ep, ec);
    if (!ec) tls_acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "standin: serve TLS with %s and %s: %s\n",
                   opts.tls_cert_file.c_str(), opts.tls_key_file.c_str(),
                   ec.message().c_str());
      std::abort();
    }
    tls_port = tls_acceptor.local_endpoint().port();
    AcceptTls();
  }

  // Searches from the newest session back. A negative number means the newest usable one: with 0,
  // 1 and 2 open it gives 2, and once 2 has closed it gives 1. Null when nothing matches.
  std::shared_ptr<Session> Find(int connection) {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if ((*it)->open && !(*it)->closed &&
          (connection < 0 || (*it)->index == connection))
        return *it;
    }
    return nullptr;
  }
};

StandIn::StandIn(Options opts)
    : impl_(std::make_shared<Impl>(std::move(opts))) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The I/O thread does not exist yet, so Impl can be used directly here, without Run. The thread
  // must start last for that to hold.
  impl_->Accept();
  if (!impl_->opts.tls_cert_file.empty() && !impl_->opts.tls_key_file.empty())
    impl_->ListenTls();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

StandIn::~StandIn() {
  // The teardown needs the loop still running, so it comes before the work guard is released. The
  // lists are copied because closing an entry erases it from the original.
  impl_->Run([impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->tls_acceptor.close(ignored);
    auto relays = impl->relays;
    for (auto& r : relays) impl->CloseRelay(r);
    auto sessions = impl->sessions;
    for (auto& s : sessions) impl->CloseSession(s);
    // cancel() only queues the handlers, so none of them erases from timers during this loop.
    for (auto& t : impl->timers) t->cancel();
    return 0;
  });
  // Every operation has been cancelled; run() ends once their handlers ran.
  impl_->work.reset();
  impl_->thread.join();
}

std::string StandIn::Address() const {
  // tls is set only in the constructor, before the thread starts, so reading it needs no lock.
  if (impl_->tls) {
    return "wss://127.0.0.1:" + std::to_string(impl_->tls_port) +
           impl_->opts.path;
  }
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + impl_->opts.path;
}
int StandIn::Port() const { return impl_->tls ? impl_->tls_port : impl_->port; }

// Replaces an earlier handler for the same method. The change is in place when the call returns,
// so a request handled after that sees it.
void StandIn::On(const std::string& method, Handler h) {
  impl_->Run([&] {
    impl_->handlers[method] = std::move(h);
    return 0;
  });
}

void StandIn::OnAny(Handler h) {
  impl_->Run([&] {
    impl_->any = std::move(h);
    return 0;
  });
}

bool StandIn::PushEvent(const std::string& method, json params,
                        int connection) {
  std::string text =
      json{{"method", method}, {"params", std::move(params)}}.dump();
  return PushRaw(std::move(text), connection);
}

bool StandIn::PushSessionEvent(const std::string& session_id,
                               const std::string& method, json params,
                               int connection) {
  json msg = {{"method", method},
              {"params", std::move(params)},
              {"sessionId", session_id}};
  return PushRaw(msg.dump(), connection);
}

// True means queued, not delivered. Without a matching open connection it tries every 5 ms and
// gives up after about ten seconds, which is also how long a push to an already closed connection
// takes to return false.
bool StandIn::PushRaw(std::string text, int connection) {
  // The client may see the opening handshake end before this side has
  // finished it, so give a connection that is still opening some time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool sent = impl_->Run([&] {
      auto s = impl_->Find(connection);
      if (!s) return false;
      // text is moved only once a session is found, so failed rounds leave it whole for the next
      // one.
      impl_->Send(s, std::move(text));
      return true;
    });
    if (sent) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Writes a frame header that announces `declared` payload bytes, followed only by `first`, past
// Beast and straight to the socket. The client counts whatever is sent next on this connection as
// payload until the declared length is reached: with 10 declared and "abc" sent, the next 7 bytes
// belong to this frame.
bool StandIn::PushFrameStart(uint64_t declared, std::string first,
                             int connection) {
  auto bytes = std::make_shared<std::string>();
  bytes->push_back('\x81');  // FIN, text
  bytes->push_back('\x7f');  // unmasked, 64-bit length
  // The length goes out highest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes->push_back(static_cast<char>((declared >> shift) & 0xff));
  }
  bytes->append(first);
  // Between two of the stand-in's own messages, never inside one.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool sent = impl_->Run([&] {
      auto s = impl_->Find(connection);
      if (!s || !s->out.empty()) return false;
      // The handler holds bytes so that the buffer lives until the write completes.
      net::async_write(s->ws.next_layer(), net::buffer(*bytes),
                       [bytes](beast::error_code, size_t) {});
      return true;
    });
    if (sent) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Also closes sessions still in their handshake. The listeners stay up, so clients can connect
// again.
void StandIn::DropConnections() {
  impl_->Run([&] {
    auto sessions = impl_->sessions;
    for (auto& s : sessions) impl_->CloseSession(s);
    return 0;
  });
}

std::vector<Request> StandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool StandIn::WaitForRequests(size_t n, std::chrono::milliseconds timeout,
                              const std::string& method) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : impl_->requests) {
      if (method.empty() || r.method == method) ++count;
    }
    return count >= n;
  });
}

int StandIn::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int StandIn::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_count;
}

// Only finished handshakes count, so this is true at once when no connection has opened yet.
bool StandIn::WaitForNoConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->open_count == 0; });
}

std::vector<std::string> StandIn::OfferedExtensions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->offers;
}

// Includes the bytes of the opening handshake. An unknown connection number gives 0.
uint64_t StandIn::BytesReceived(int connection) const {
  std::lock_guard lock(impl_->mu);
  if (connection < 0 || connection >= static_cast<int>(impl_->counters.size()))
    return 0;
  return impl_->counters[connection]->load();
}

// On timeout it returns the names seen so far, so the caller has to check the size.
std::vector<std::string> StandIn::TlsServerNames(
    size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout,
                     [&] { return impl_->server_names.size() >= n; });
  return impl_->server_names;
}

}  // namespace brpclient::testing
