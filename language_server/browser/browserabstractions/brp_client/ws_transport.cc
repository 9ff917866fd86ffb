// The WebSocket transport: one I/O thread runs the connection's reads and
// writes as asynchronous operations, so a large write never holds up the
// reading of replies, and callers only queue messages. ws:// runs on a plain
// TCP socket, wss:// on TLS over one; the code is the same for both.
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/url/parse.hpp>

#include "language_server/browser/browserabstractions/brp_client/conn.h"
#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"

namespace brpclient {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<tcp::socket>;

const char kDeflateOffer[] =
    "permessage-deflate; server_no_context_takeover; "
    "client_no_context_takeover";

constexpr size_t kPlainChunkBytes = 256 << 10;

Error netError(std::string_view what, const beast::error_code& ec) {
  std::string text(what);
  text.append(": ").append(ec.message());
  return Error::New(std::move(text));
}

// What the server's answer says about permessage-deflate, read by the same
// parser the stream uses, so that our frame check and the writer agree.
struct DeflateAnswer {
  bool mentioned = false;  // the answer names the extension at all
  bool accepted = false;   // and the stream will use it
  bool both_no_context_takeover = false;
  int client_window_bits = 15;
};

DeflateAnswer readDeflateAnswer(const websocket::response_type& res) {
  DeflateAnswer a;
  for (const auto& field : boost::make_iterator_range(
           res.equal_range(http::field::sec_websocket_extensions))) {
    for (const auto& ext : http::ext_list{field.value()}) {
      if (beast::iequals(ext.first, "permessage-deflate")) a.mentioned = true;
    }
  }
  websocket::detail::pmd_offer offer;
  websocket::detail::pmd_read(offer, res);
  a.accepted = offer.accept;
  a.both_no_context_takeover =
      offer.server_no_context_takeover && offer.client_no_context_takeover;
  if (offer.client_max_window_bits > 0) {
    a.client_window_bits = offer.client_max_window_bits;
  }
  return a;
}

// Stream is tcp::socket for ws://, TlsStream for wss://.
template <class Stream>
struct WsState {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  WsState() requires(!kTls) : ws(ioc) {}
  explicit WsState(ssl::context c) requires(kTls)
      : tls(std::move(c)), ws(ioc, *tls) {}

  net::io_context ioc{1};
  tcp::resolver resolver{ioc};
  std::optional<ssl::context> tls;  // wss:// only; outlives the stream
  websocket::stream<Stream> ws;
  bool socket_closed = false;  // I/O thread only
  // The dial's context ended: no further step may start. A step that had
  // already finished (a resolve cannot be cancelled once the lookup is done)
  // would otherwise open a socket the closing never saw.
  bool dial_ended = false;  // I/O thread only
};

template <class Stream>
class WsTransport final : public Transport {
 public:
  WsTransport(std::shared_ptr<WsState<Stream>> st, size_t max_frame,
              bool deflate, DeflateParams dp)
      : st_(std::move(st)),
        max_frame_(max_frame),
        deflate_(deflate),
        dp_(dp),
        work_(net::make_work_guard(st_->ioc)) {}

  ~WsTransport() override { Join(); }

  void Start(Callbacks cb) override {
    cb_ = std::move(cb);
    thread_ = std::thread([this] { st_->ioc.run(); });
    net::post(st_->ioc, [this] { ReadNext(); });
  }

  Error Check(const std::string& msg) override {
    return CheckFrame(msg, max_frame_, deflate_, dp_);
  }

  void Send(std::shared_ptr<const std::string> msg,
            std::function<void(const Error&)> done) override {
    net::post(st_->ioc,
              [this, msg = std::move(msg), done = std::move(done)]() mutable {
                queue_.push_back({std::move(msg), std::move(done)});
                if (queue_.size() == 1) WriteNext();
              });
  }

  Error Shutdown() override {
    if (st_->ioc.get_executor().running_in_this_thread()) return CloseSocket();
    std::promise<Error> p;
    std::future<Error> f = p.get_future();
    net::post(st_->ioc, [this, &p] { p.set_value(CloseSocket()); });
    return f.get();
  }

  void Join() override {
    std::lock_guard lock(join_mu_);
    if (!thread_.joinable()) return;
    net::post(st_->ioc, [this] { CloseSocket(); });
    work_.reset();
    thread_.join();
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> msg;
    std::function<void(const Error&)> done;
  };

  Error CloseSocket() {
    if (st_->socket_closed) return {};
    st_->socket_closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(st_->ws).close(ec);
    if (ec) return netError("close socket", ec);
    return {};
  }

  void ReadNext() {
    st_->ws.async_read(rd_, [this](beast::error_code ec, size_t) {
      if (ec == websocket::error::message_too_big) {
        cb_.on_read_failure(IncomingTooLarge());
        return;
      }
      if (ec) {
        cb_.on_read_failure(netError("read", ec));
        return;
      }
      auto data = rd_.cdata();
      cb_.on_message(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
      rd_.consume(rd_.size());
      // Give back the room of an unusually large message.
      if (rd_.capacity() > (16u << 20)) rd_.shrink_to_fit();
      ReadNext();
    });
  }

  void WriteNext() {
    if (st_->socket_closed) {
      // Fail what is left; nothing can be written any more.
      while (!queue_.empty()) {
        Outgoing o = std::move(queue_.front());
        queue_.pop_front();
        o.done(Error::New("write: connection closed"));
      }
      return;
    }
    const std::string& msg = *queue_.front().msg;
    // A deflated message must fit the write buffer to leave as one frame.
    // Any other message leaves as one frame whatever the buffer (automatic
    // fragmentation is off), so it is masked and written in pieces that stay
    // in the processor's cache.
    bool deflated = deflate_ && msg.size() >= CompressThreshold(max_frame_);
    st_->ws.write_buffer_bytes(deflated ? max_frame_ : kPlainChunkBytes);
    st_->ws.async_write(net::buffer(msg), [this](beast::error_code ec, size_t) {
      Outgoing o = std::move(queue_.front());
      queue_.pop_front();
      o.done(ec ? netError("write", ec) : Error());
      if (!queue_.empty()) WriteNext();
    });
  }

  std::shared_ptr<WsState<Stream>> st_;
  const size_t max_frame_;
  const bool deflate_;
  const DeflateParams dp_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  Callbacks cb_;
  std::thread thread_;
  std::mutex join_mu_;
  beast::flat_buffer rd_;       // I/O thread only
  std::deque<Outgoing> queue_;  // I/O thread only
};

// Where a parsed address leads.
struct Endpoint {
  std::string host;           // as resolved and checked against the certificate
  bool host_is_name = false;  // not an IP address: sent as SNI
  std::string port;
  std::string host_header;
  std::string target;  // path and query
};

// The server's certificate must chain to the system's trust store (or where
// SSL_CERT_FILE / SSL_CERT_DIR point) and name the host dialed.
Result<ssl::context> tlsContext() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error::New("tls: cannot make a context");
  ssl::context c(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) {
    return Error::New("tls: cannot require TLS 1.2");
  }
  beast::error_code ec;
  c.set_default_verify_paths(ec);
  if (ec) return netError("tls: load the trust store", ec);
  c.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return netError("tls: verify mode", ec);
  return c;
}

// Checks the name as host_name_verification does, and records a mismatch
// as OpenSSL's own verify error, so that the dial's error can say why.
struct VerifyHost {
  ssl::host_name_verification check;
  bool is_name;
  bool operator()(bool preverified, ssl::verify_context& vc) const {
    if (check(preverified, vc)) return true;
    X509_STORE_CTX* x = vc.native_handle();
    if (preverified && X509_STORE_CTX_get_error(x) == X509_V_OK) {
      X509_STORE_CTX_set_error(x, is_name ? X509_V_ERR_HOSTNAME_MISMATCH
                                          : X509_V_ERR_IP_ADDRESS_MISMATCH);
    }
    return false;
  }
};

template <class Stream>
Result<std::unique_ptr<Transport>> dial(const Context& ctx,
                                        std::shared_ptr<WsState<Stream>> st,
                                        const Endpoint& where,
                                        size_t write_buffer_bytes,
                                        bool compress) {
  const int kLevel = 1;
  const int kMemLevel = 8;
  if (compress) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    pmd.compLevel = kLevel;
    pmd.memLevel = kMemLevel;
    pmd.msg_size_threshold = CompressThreshold(write_buffer_bytes);
    st->ws.set_option(pmd);
  }
  st->ws.set_option(websocket::stream_base::decorator(
      [compress](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        if (compress)
          req.set(http::field::sec_websocket_extensions, kDeflateOffer);
      }));
  st->ws.auto_fragment(false);
  st->ws.write_buffer_bytes(write_buffer_bytes);
  // A frame whose header says more fails before its payload is read.
  st->ws.read_message_max(kMaxIncomingBytes);
  st->ws.text(true);
  if constexpr (WsState<Stream>::kTls) {
    TlsStream& tls = st->ws.next_layer();
    beast::error_code ec;
    tls.set_verify_callback(
        VerifyHost{ssl::host_name_verification(where.host), where.host_is_name},
        ec);
    if (ec) return netError("tls: verify callback", ec);
    if (where.host_is_name &&
        SSL_set_tlsext_host_name(tls.native_handle(), where.host.c_str()) != 1)
      return Error::New("tls: cannot set the server name");
  }

  // The dial runs on this thread; an ending context closes the socket,
  // which makes the pending operation fail.
  base::Watch watch = ctx.Done().OnClose([st] {
    net::post(st->ioc, [st] {
      st->dial_ended = true;
      st->resolver.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(st->ws).close(ignored);
    });
  });
  beast::error_code result;
  // The step under way, so that a deadline says where the peer went quiet.
  const char* step = "resolve";
  websocket::response_type res;
  // Whether the dial goes on after a step: not when the step failed, nor
  // once the context has ended.
  auto go_on = [&](beast::error_code ec) {
    if (!ec && st->dial_ended) ec = net::error::operation_aborted;
    result = ec;
    return !ec;
  };
  auto ws_handshake = [&] {
    step = "websocket handshake";
    st->ws.async_handshake(res, where.host_header, where.target,
                           [&](beast::error_code ec) { result = ec; });
  };
  auto tls_handshake = [&] {
    if constexpr (WsState<Stream>::kTls) {
      step = "tls handshake";
      st->ws.next_layer().async_handshake(ssl::stream_base::client,
                                          [&](beast::error_code ec) {
                                            if (go_on(ec)) ws_handshake();
                                          });
    } else {
      ws_handshake();
    }
  };
  tcp::socket& sock = beast::get_lowest_layer(st->ws);
  auto tcp_connect = [&](const tcp::resolver::results_type& endpoints) {
    step = "connect";
    net::async_connect(sock, endpoints,
                       [&](beast::error_code ec, const tcp::endpoint&) {
                         if (!go_on(ec)) return;
                         // A frame message ends in a short tail segment; with
                         // Nagle's algorithm it waits for the browser's delayed
                         // ACK, which cost a large share of every round trip.
                         sock.set_option(tcp::no_delay(true), ec);
                         if (ec) {
                           result = ec;
                           step = "set TCP_NODELAY";
                           return;
                         }
                         tls_handshake();
                       });
  };
  st->resolver.async_resolve(
      where.host, where.port,
      [&](beast::error_code ec, tcp::resolver::results_type endpoints) {
        if (go_on(ec)) tcp_connect(endpoints);
      });
  st->ioc.run();
  watch.Reset();
  // Run what the watch may have posted, so the state is quiet.
  st->ioc.restart();
  st->ioc.poll();
  st->ioc.restart();

  auto fail = [&](Error err) -> Result<std::unique_ptr<Transport>> {
    beast::error_code ignored;
    beast::get_lowest_layer(st->ws).close(ignored);
    return err;
  };
  if (Error err = ctx.Err()) {
    if (err.kind() == base::ErrorKind::kDeadlineExceeded) err = Wrap(step, err);
    return fail(err);
  }
  if constexpr (WsState<Stream>::kTls) {
    long v = SSL_get_verify_result(st->ws.next_layer().native_handle());
    if (result && v != X509_V_OK) {
      std::string text = "tls handshake: certificate verify failed (";
      text.append(X509_verify_cert_error_string(v)).append(")");
      return fail(Error::New(std::move(text)));
    }
  }
  if (result) return fail(netError(step, result));
  DeflateAnswer answer = readDeflateAnswer(res);
  if (compress && answer.mentioned && !answer.accepted) {
    return fail(
        Error::New("websocket handshake: malformed permessage-deflate answer"));
  }
  if (compress && answer.accepted && !answer.both_no_context_takeover) {
    return fail(Error::New(
        "websocket handshake: server accepted permessage-deflate without "
        "server_no_context_takeover and client_no_context_takeover"));
  }
  DeflateParams dp{kLevel, answer.client_window_bits, kMemLevel};
  return std::unique_ptr<Transport>(std::make_unique<WsTransport<Stream>>(
      std::move(st), write_buffer_bytes, compress && answer.accepted, dp));
}

}  // namespace

Result<std::unique_ptr<Transport>> DialWebSocket(const Context& ctx,
                                                 const std::string& addr,
                                                 size_t write_buffer_bytes,
                                                 bool compress) {
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed) return netError("parse address", parsed.error());
  const boost::urls::url_view& u = *parsed;
  bool tls = u.scheme() == "wss";
  if (!tls && u.scheme() != "ws") {
    return Error::New("unsupported scheme " + std::string(u.scheme()) + " in " +
                      addr);
  }
  Endpoint where;
  where.host = std::string(u.host_address());
  where.host_is_name = u.host_type() == boost::urls::host_type::name;
  std::string host = where.host;
  if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  where.port = u.has_port() ? std::string(u.port()) : tls ? "443" : "80";
  where.host_header = host;
  if (u.has_port()) where.host_header += ":" + where.port;
  where.target = std::string(u.encoded_path());
  if (where.target.empty()) where.target = "/";
  if (u.has_query()) where.target += "?" + std::string(u.encoded_query());

  if (!tls) {
    return dial(ctx, std::make_shared<WsState<tcp::socket>>(), where,
                write_buffer_bytes, compress);
  }
  auto c = tlsContext();
  if (!c.ok()) return c.error();
  return dial(ctx, std::make_shared<WsState<TlsStream>>(std::move(*c)), where,
              write_buffer_bytes, compress);
}

}  // namespace brpclient
