// The pipe transport's framing and limits, against a peer on the other ends
// of the two pipes, as a launched browser holds them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "language_server/browser/browserabstractions/brp_client/brpclient.h"
#include "language_server/browser/browserabstractions/brp_client/cbor.h"
#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"

namespace brpclient {
namespace {

using namespace std::chrono_literals;

// The browser's side: reads what the holder writes, writes what it reads.
class Peer {
 public:
  explicit Peer(PipeFormat format = PipeFormat::kJSON) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a closed pipe fails instead
    int to_peer[2], from_peer[2];
    EXPECT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_peer, O_CLOEXEC), 0);
    in_ = to_peer[0];
    out_ = from_peer[1];
    holder = NewPipeHolder(from_peer[0], to_peer[1], format);
  }
  ~Peer() {
    if (holder) (void)holder->Close();
    CloseOut();
    ::close(in_);
  }

  // Reads one NUL-ended message; "" at the end of the pipe.
  std::string ReadMessage() {
    std::string msg;
    char c;
    while (::read(in_, &c, 1) == 1) {
      if (c == '\0') return msg;
      msg.push_back(c);
    }
    return "";
  }
  // Reads one CBOR message, as JSON; "" at the end of the pipe.
  std::string ReadCBORMessage() {
    std::string head(kCBOREnvelopeHeader, '\0');
    if (Drain(head.size(), head.data()) != head.size()) return "";
    auto size = CBORMessageSize(head);
    if (!size.ok()) return "not cbor";
    std::string msg(*size, '\0');
    std::copy(head.begin(), head.end(), msg.begin());
    Drain(msg.size() - head.size(), msg.data() + head.size());
    auto json = CBORToJSON(msg);
    return json.ok() ? *json : json.error().text();
  }
  // Reads up to `n` bytes, whatever they hold (into `into` when given).
  size_t Drain(size_t n, char* into = nullptr) {
    std::string buf(into ? 0 : 1 << 20, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = into ? ::read(in_, into + got, n - got)
                       : ::read(in_, buf.data(), std::min(buf.size(), n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  // Writes all of `data`; the bytes written before a failure, in `written`.
  bool Write(std::string_view data, size_t* written = nullptr) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(out_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return done == data.size();
  }
  void CloseOut() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  std::shared_ptr<Holder> holder;

 private:
  int in_ = -1, out_ = -1;
};

std::string withNul(std::string s) {
  s.push_back('\0');
  return s;
}

TEST(PipeTest, MessagesSplitAcrossReadsAndSeveralInOne) {
  Peer p;
  auto sub = p.holder->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  std::thread browser([&] {
    EXPECT_EQ(p.ReadMessage(), R"({"id":1,"method":"Browser.getVersion"})");
    // One reply in three writes.
    const std::string reply = withNul(
        R"({"id":1,"result":{"product":"Chrome/1","protocolVersion":"1.3"}})");
    p.Write(reply.substr(0, 5));
    std::this_thread::sleep_for(20ms);
    p.Write(reply.substr(5, 20));
    std::this_thread::sleep_for(20ms);
    p.Write(reply.substr(25));
    // An event, a reply and the start of another in one write; a NUL
    // inside a string is escaped in JSON, so it never ends a message early.
    EXPECT_EQ(p.ReadMessage(), R"({"id":2,"method":"Runtime.enable"})");
    EXPECT_EQ(p.ReadMessage(), R"({"id":3,"method":"Runtime.enable"})");
    const std::string both =
        withNul(
            R"({"method":"Runtime.bindingCalled","params":{"name":"n","payload":"a\u0000b"}})") +
        withNul(R"({"id":2,"result":{}})") + R"({"id":3,)";
    p.Write(both);
    std::this_thread::sleep_for(20ms);
    p.Write(withNul(R"("result":{}})"));
  });
  auto v = p.holder->Client->Browser.GetVersion(Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->product, "Chrome/1");
  EXPECT_EQ(v->protocolVersion, "1.3");
  std::thread second([&] {
    EXPECT_FALSE(p.holder->Client->Runtime.Enable(Context::Background()));
  });
  // The second call's request goes out after the first's.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.holder->Client->Runtime.Enable(Context::Background()));
  second.join();
  auto ev = (*sub)->Recv();
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev->payload, std::string("a\0b", 3));
  browser.join();
}

// The largest message each way gets through; one byte more is refused
// before anything of it is written, and the connection refuses every later
// message, as a WebSocket does.
TEST(PipeTest, LargestMessagesBothWays) {
  Peer p;
  const std::string head =
      R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")";
  const std::string tail = R"("}})";
  auto call = [&](size_t bytes) {
    brpclient::runtime::EvaluateArgs a;
    a.expression.assign(bytes - head.size() - tail.size(), 'x');
    return p.holder->Client->Runtime.Evaluate(Context::Background(), a);
  };
  std::string event =
      R"({"method":"Runtime.bindingCalled","params":{"name":"n","payload":")";
  const std::string end = R"("}})";
  const size_t payload = kMaxIncomingBytes - event.size() - end.size();
  event.append(payload, 'y');
  event += end;
  // kMaxFrameBytes with the NUL.
  std::thread browser([&] {
    EXPECT_EQ(p.Drain(kMaxFrameBytes), kMaxFrameBytes);
    p.Write(withNul(event));
    p.Write(withNul(R"({"id":1,"result":{"result":{"type":"undefined"}}})"));
  });
  auto sub = p.holder->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  auto r = call(kMaxFrameBytes - 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto ev = (*sub)->Recv();
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev->payload.size(), payload);
  browser.join();

  auto over = call(kMaxFrameBytes);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().text().find("too large for the browser's pipe"),
            std::string::npos)
      << over.error().text();
  Error later = p.holder->Client->Runtime.Enable(Context::Background());
  EXPECT_NE(later.text().find("too large"), std::string::npos) << later.text();
  // Nothing of either reached the browser: the next bytes are the close.
  ASSERT_FALSE(p.holder->Close());
  EXPECT_EQ(p.Drain(1), 0u);
}

// A message past the incoming limit, or one that grows past it without
// ending, loses the connection as soon as that is known: the reading stops,
// so the peer cannot make us hold more than the limit.
TEST(PipeTest, IncomingPastTheLimitLosesTheConnectionAtOnce) {
  struct Case {
    const char* what;
    std::string body;  // written, then followed by filler without an end
    bool ended;
  };
  std::string whole = R"({"method":"x","params":{"p":")";
  whole.append(kMaxIncomingBytes + 1 - whole.size() - 3, 'z');
  whole += R"("}})";
  const Case cases[] = {
      {"one byte over, ended", whole, true},
      {"never ends", R"({"method":"x","params":{"p":")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p;
    std::thread call([&] {
      auto r = p.holder->Client->Browser.GetVersion(Context::Background());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(),
                "brp.Browser: GetVersion: brp: connection is closing: " +
                    IncomingTooLarge().text());
    });
    EXPECT_EQ(p.ReadMessage(), R"({"id":1,"method":"Browser.getVersion"})");
    size_t written = 0;
    if (c.ended) {
      p.Write(withNul(c.body), &written);
    } else {
      // Twice the limit and more: the holder must stop reading long before.
      std::string filler = c.body + std::string(kMaxIncomingBytes * 2, 'w');
      EXPECT_FALSE(p.Write(filler, &written));
      // What it read past the limit: at most a read and the pipe's room.
      EXPECT_LT(written, kMaxIncomingBytes + (4u << 20));
    }
    call.join();
  }
}

std::string cbor(std::string_view json) {
  auto c = JSONToCBOR(json);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : "";
}

// In CBOR each message's envelope gives its length: the calls go out in
// CBOR, replies and events come back as JSON however the writes cut them,
// and a message that is not CBOR, or whose envelope says it is past the
// incoming limit, loses the connection at once.
TEST(PipeTest, CBORMessagesBothWays) {
  Peer p(PipeFormat::kCBOR);
  auto sub = p.holder->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  std::thread browser([&] {
    EXPECT_EQ(p.ReadCBORMessage(), R"({"id":1,"method":"Browser.getVersion"})");
    const std::string reply = cbor(
        R"({"id":1,"result":{"product":"Chrome/1","protocolVersion":"1.3"}})");
    p.Write(reply.substr(0, 3));  // within the envelope's header
    std::this_thread::sleep_for(20ms);
    p.Write(reply.substr(3, 20));
    std::this_thread::sleep_for(20ms);
    p.Write(reply.substr(23));
    EXPECT_EQ(p.ReadCBORMessage(), R"({"id":2,"method":"Runtime.enable"})");
    const std::string both =
        cbor(
            R"({"method":"Runtime.bindingCalled","params":{"name":"n","payload":"a\u0000b"}})") +
        cbor(R"({"id":2,"result":{}})");
    p.Write(both);
  });
  auto v = p.holder->Client->Browser.GetVersion(Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->product, "Chrome/1");
  EXPECT_FALSE(p.holder->Client->Runtime.Enable(Context::Background()));
  auto ev = (*sub)->Recv();
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev->payload, std::string("a\0b", 3));
  browser.join();

  std::string over = cbor(R"({"id":9})");
  const size_t announced = kMaxIncomingBytes - kCBOREnvelopeHeader + 1;
  for (int i = 0; i < 4; ++i) {
    over[3 + i] = static_cast<char>((announced >> (8 * (3 - i))) & 0xff);
  }
  struct Loss {
    std::string bytes;
    std::string why;
    bool then_end;  // the browser's end of the pipe closes after the bytes
  };
  const Loss lost[] = {
      {withNul(R"({"id":1,"result":{}})"),
       "brp: a message on the pipe is not a CBOR envelope", false},
      {over.substr(0, kCBOREnvelopeHeader), IncomingTooLarge().text(), false},
      // A reply that stops halfway waits for the rest until the pipe ends.
      {cbor(R"({"id":1,"result":{}})").substr(0, 10), "read: end of the pipe",
       true},
  };
  for (const Loss& loss : lost) {
    const std::string& why = loss.why;
    SCOPED_TRACE(why);
    Peer q(PipeFormat::kCBOR);
    std::thread peer([&] {
      EXPECT_EQ(q.ReadCBORMessage(),
                R"({"id":1,"method":"Browser.getVersion"})");
      q.Write(loss.bytes);
      if (loss.then_end) {
        std::this_thread::sleep_for(50ms);
        q.CloseOut();
      }
    });
    auto r = q.holder->Client->Browser.GetVersion(Context::Background());
    peer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "brp.Browser: GetVersion: brp: connection is closing: " + why);
  }
}

TEST(PipeTest, PipeClosedMidMessage) {
  Peer p;
  auto sub = p.holder->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  std::thread browser([&] {
    EXPECT_EQ(p.ReadMessage(), R"({"id":1,"method":"Runtime.enable"})");
    p.Write(withNul(
        R"({"method":"Runtime.bindingCalled","params":{"name":"n","payload":"1"}})"));
    p.Write(R"({"id":1,"res)");
    p.CloseOut();
  });
  Error err = p.holder->Client->Runtime.Enable(Context::Background());
  browser.join();
  EXPECT_EQ(err.text(),
            "brp.Runtime: Enable: brp: connection is closing: read: end of "
            "the pipe");
  // What arrived whole is still delivered, then the end.
  auto ev = (*sub)->Recv();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->payload, "1");
  EXPECT_FALSE((*sub)->Recv().ok());
  // Later calls fail at once.
  EXPECT_EQ(p.holder->Client->Runtime.Enable(Context::Background()).text(),
            err.text());
}

}  // namespace
}  // namespace brpclient
