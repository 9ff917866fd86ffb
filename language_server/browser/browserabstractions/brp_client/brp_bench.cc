// The write path of one frame: a 10 MB base64 argument put into a
// "Runtime.callFunctionOn" request, masked and written to a loopback
// socket, beside a plain copy of the same bytes.
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "language_server/browser/browserabstractions/brp_client/conn.h"
#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"

namespace brpclient {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Times one 10 MiB text on four paths, so that comparing them shows what each layer costs: a
// memory copy, the transport from DialWebSocket writing to a Sink, the same request through a
// Beast stream into DiscardStream, and a bare TCP write. Making the text stays outside the timed
// loops, while building the request is inside. Throughput is reported over kArgBytes alone,
// without the JSON around the text.
constexpr size_t kArgBytes = 10 << 20;

// A xorshift generator with a fixed seed, so each run sends the same text. The seed must not be
// zero, since zero would only yield zero again.
std::string base64Text(size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The low six bits give 0 to 63, so 26 picks 'a' and the literal's closing zero byte is never
    // reached.
    s[i] = kAlphabet[x & 63];
  }
  return s;
}

// A WebSocket peer on 127.0.0.1 that completes the opening handshake (with
// compression) and then throws away every byte it reads.
class Sink {
 public:
  // Port 0 lets the system choose a free one. The acceptor already listens when the constructor
  // returns, so a client may connect before the thread gets to accept.
  Sink() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      websocket::stream<tcp::socket> ws(ioc_);
      acceptor_.accept(ws.next_layer());
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      ws.set_option(pmd);
      boost::beast::error_code ec;
      ws.accept(ec);
      std::unique_ptr<char[]> buf(new char[1 << 20]);
      // Reads go to the socket below the WebSocket stream, so no time is spent unmasking or
      // inflating frames.
      while (!ec)
        ws.next_layer().read_some(net::buffer(buf.get(), 1 << 20), ec);
    });
  }
  ~Sink() { thread_.join(); }
  std::string Address() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/sink";
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_;
  std::thread thread_;
};

// An in-process peer: answers the opening handshake, then discards every
// byte, so that only our side of the write is measured.
class DiscardStream {
 public:
  using executor_type = net::io_context::executor_type;
  explicit DiscardStream(net::io_context& ioc) : ioc_(&ioc) {}
  executor_type get_executor() { return ioc_->get_executor(); }

  template <class Buffers>
  size_t write_some(const Buffers& bs, boost::beast::error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto b : boost::beast::buffers_range_ref(bs)) {
      // The request is kept only until the first read, which needs its key; later bytes are just
      // counted.
      if (!upgraded_)
        request_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bs) {
    boost::beast::error_code ec;
    return write_some(bs, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& bs, boost::beast::error_code& ec) {
    ec = {};
    if (response_.empty() && !upgraded_) {
      // The key starts 19 characters on, the length of the searched name with its colon and space,
      // and runs to the end of the line.
      auto at = request_.find("Sec-WebSocket-Key: ");
      std::string key =
          request_.substr(at + 19, request_.find("\r\n", at) - at - 19);
      websocket::detail::sec_ws_accept_type acc;
      websocket::detail::make_sec_ws_accept(acc, key);
      // Beast's client refuses the handshake unless the accept value matches its key, and it
      // compresses only if the extension is agreed to here.
      response_ =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
          "Connection: upgrade\r\nSec-WebSocket-Accept: " +
          std::string(acc.data(), acc.size()) +
          "\r\nSec-WebSocket-Extensions: permessage-deflate; "
          "server_no_context_takeover; client_no_context_takeover\r\n\r\n";
      upgraded_ = true;
    }
    size_t n = net::buffer_copy(bs, net::buffer(response_));
    response_.erase(0, n);
    if (n == 0) ec = net::error::eof;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bs) {
    boost::beast::error_code ec;
    return read_some(bs, ec);
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers&, Handler&&);  // never used
  template <class Buffers, class Handler>
  void async_read_some(const Buffers&, Handler&&);  // never used

 private:
  net::io_context* ioc_;
  std::string request_, response_;
  bool upgraded_ = false;
};

runtime::CallFunctionOnArgs AddFrameCall(std::shared_ptr<std::string> arg) {
  runtime::CallFunctionOnArgs args;
  args.functionDeclaration = "function(dataURL) { this.addFrame(dataURL); }";
  args.objectId = "-4713512837425187366.1.1";
  // The 24 is the 22 characters of the data URL prefix plus two quotes. The text goes in
  // unescaped, as the base64 alphabet has nothing that JSON must escape. The lambda shares
  // ownership of arg and copies the text only when it is run.
  args.arguments.push_back(
      {RawJSONWriter{arg->size() + 24, [arg](std::string& out) {
                       out.append("\"data:image/png;base64,");
                       out.append(*arg);
                       out.push_back('"');
                     }}});
  return args;
}

void BM_Memcpy(benchmark::State& state) {
  std::string src = base64Text(kArgBytes);
  std::unique_ptr<char[]> dst(new char[kArgBytes]);
  // Touches the pages first, so that page faults do not fall into the timed copy.
  std::memset(dst.get(), 0, kArgBytes);
  for (auto _ : state) {
    std::memcpy(dst.get(), src.data(), kArgBytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kArgBytes);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

// Request building, the frame check, the hand-over to the connection's I/O
// thread, masking and the socket write, until the write has completed.
void BM_CallFunctionOnWrite(benchmark::State& state) {
  // Declared before the transport so that it is destroyed after it: its destructor waits for a
  // thread that reads until the connection ends.
  Sink sink;
  auto t = DialWebSocket(Context::Background(), sink.Address(), kMaxFrameBytes,
                         /*compress=*/true);
  if (!t.ok()) {
    state.SkipWithError(t.error().text().c_str());
    return;
  }
  Transport& tr = **t;
  tr.Start({[](std::string_view) {}, [](const Error&) {}});
  runtime::CallFunctionOnArgs args =
      AddFrameCall(std::make_shared<std::string>(base64Text(kArgBytes)));
  int64_t id = 0;
  for (auto _ : state) {
    RawJSONWriter w = CallFunctionOnParams(args);
    auto msg = std::make_shared<std::string>(
        Conn::BuildRequest(++id, "Runtime.callFunctionOn", &w));
    if (Error err = tr.Check(*msg)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    // A promise can be set only once, so each round has its own. The callback refers to it, so the
    // wait below must come before the round ends; it also makes each round one completed write.
    std::promise<Error> done;
    tr.Send(std::move(msg), [&done](const Error& e) { done.set_value(e); });
    if (Error err = done.get_future().get()) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kArgBytes);
  tr.Shutdown();
  tr.Join();
}
BENCHMARK(BM_CallFunctionOnWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same message through the same stream settings into an in-process
// sink: request building, the frame check, masking.
void BM_CallFunctionOnWriteInProcess(benchmark::State& state) {
  net::io_context ioc;
  websocket::stream<DiscardStream> ws(ioc);
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  // Has to agree with the extension line that DiscardStream answers.
  pmd.server_no_context_takeover = pmd.client_no_context_takeover = true;
  pmd.compLevel = 1;
  pmd.msg_size_threshold = CompressThreshold(kMaxFrameBytes);
  ws.set_option(pmd);
  // Sends each message as one frame instead of cutting it at the buffer size.
  ws.auto_fragment(false);
  // Beast masks through this buffer piece by piece: an uncompressed 10 MiB text takes at least 40
  // rounds of 256 KiB.
  ws.write_buffer_bytes(256 << 10);
  boost::beast::error_code ec;
  ws.handshake("127.0.0.1", "/devtools/page/x", ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  runtime::CallFunctionOnArgs args =
      AddFrameCall(std::make_shared<std::string>(base64Text(kArgBytes)));
  int64_t id = 0;
  for (auto _ : state) {
    RawJSONWriter w = CallFunctionOnParams(args);
    std::string msg = Conn::BuildRequest(++id, "Runtime.callFunctionOn", &w);
    if (Error err = CheckFrame(msg, kMaxFrameBytes, true, DeflateParams{})) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    ws.write(net::buffer(msg), ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kArgBytes);
}
BENCHMARK(BM_CallFunctionOnWriteInProcess)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Plain TCP loopback of the same bytes, for scale: the floor of any
// write to a socket on this machine.
void BM_TcpLoopbackWrite(benchmark::State& state) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ioc);
  // Connects before accept is called, which works on one thread because the listening socket
  // queues the connection.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // Without a reader the socket buffers would fill and the blocking write would never return.
  std::thread drain([&] {
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    boost::beast::error_code ec;
    while (!ec) server.read_some(net::buffer(buf.get(), 1 << 20), ec);
  });
  std::string bytes = base64Text(kArgBytes);
  for (auto _ : state) net::write(client, net::buffer(bytes));
  state.SetBytesProcessed(state.iterations() * kArgBytes);
  // Ends the stream for the reader, whose next read then gives eof and leaves the loop; joining
  // first would wait forever.
  client.shutdown(tcp::socket::shutdown_send);
  drain.join();
}
BENCHMARK(BM_TcpLoopbackWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brpclient

BENCHMARK_MAIN();
