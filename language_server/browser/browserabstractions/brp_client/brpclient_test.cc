#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"
#include "language_server/browser/browserabstractions/brp_client/testing/standin.h"

namespace brpclient {
namespace {

using nlohmann::json;
using testing::Options;
using testing::Reply;
using testing::Request;
using testing::StandIn;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // generous: sanitizer builds are slow

// A failed dial is recorded here as a non-fatal failure, because ASSERT macros cannot be used in a
// function that returns a value. The caller gets null and must stop with its own ASSERT_TRUE(h)
// before using the holder.
std::shared_ptr<Holder> Open(const StandIn& s) {
  auto h = NewHolder(Context::Background(), s.Address());
  EXPECT_TRUE(h.ok()) << h.error().text();
  return h.ok() ? *h : nullptr;
}

// compare() clamps the count to the length of s, so a string shorter than the prefix compares
// unequal instead of throwing.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Text of `n` bytes that deflates badly, like the base64 of a PNG image.
std::string randomBase64(size_t n, uint64_t seed = 1) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, '\0');
  // The state must not be zero, or the shifts below would keep it zero and repeat one letter. The
  // default seed gives a non-zero start, and equal seeds give equal text, so a failure can be
  // repeated.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The low six bits pick one of 64 letters, which puts about 6 bits of information in an 8-bit
    // character. Deflate can therefore save roughly a quarter and little more.
    s[i] = kAlphabet[x & 63];
  }
  return s;
}

// Builds a call whose one argument is written straight into the outgoing message. The text is
// copied between quotes without escaping, so v must hold nothing that JSON would escape, such as a
// quote, a backslash or a control character.
runtime::CallFunctionOnArgs CallWithString(std::shared_ptr<std::string> v) {
  runtime::CallFunctionOnArgs a;
  a.functionDeclaration = "function(x) { return x.length; }";
  a.objectId = "obj-1";
  RawJSONWriter w;
  // The two extra bytes are the quotes, so the hint equals exactly what write appends: 10
  // characters of text give a hint of 12.
  w.size_hint = v->size() + 2;
  // Capturing the shared pointer by value keeps the text alive as long as any copy of the writer,
  // without copying the text itself, which runs to many megabytes in some tests.
  w.write = [v](std::string& out) {
    out.push_back('"');
    out.append(*v);
    out.push_back('"');
  };
  a.arguments.push_back({w});
  return a;
}

// Pins the exact bytes of three requests, including member order and ids that start at 1, so a
// change in the encoder shows up here first.
TEST(HolderTest, RequestsAndCompressionOffer) {
  StandIn s;
  auto h = Open(s);
  ASSERT_TRUE(h);
  auto r = h->CreateHiddenTarget(Context::Background(), "about:blank");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->targetId, "standin-target-1");
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));
  runtime::CallFunctionOnArgs call;
  call.functionDeclaration = "function(u) { this.addFrame(u); }";
  call.objectId = "7.1";
  // The writer emits five bytes, a quoted string holding a letter and an escaped quote. They must
  // appear in the message as they are, since raw argument text is not escaped a second time.
  call.arguments.push_back(
      {RawJSONWriter{5, [](std::string& out) { out.append("\"a\\\"\""); }}});
  ASSERT_TRUE(
      h->Client->Runtime.CallFunctionOn(Context::Background(), call).ok());

  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(
      reqs[0].text,
      R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","background":true,"hidden":true}})");
  // A method without arguments is sent with no params member at all, not with an empty object.
  EXPECT_EQ(reqs[1].text, R"({"id":2,"method":"Runtime.enable"})");
  EXPECT_EQ(
      reqs[2].text,
      R"({"id":3,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(u) { this.addFrame(u); }","objectId":"7.1","arguments":[{"value":"a\""}]}})");
  // The offer asks for no context takeover in both directions, so each message is compressed on
  // its own. The size prediction in the frame limit tests depends on that.
  EXPECT_EQ(s.OfferedExtensions().at(0),
            "permessage-deflate; server_no_context_takeover; "
            "client_no_context_takeover");
  EXPECT_FALSE(h->Close());
}

TEST(HolderTest, TypedCallsDecodeReplies) {
  StandIn s;
  s.On("Runtime.evaluate", [](const Request& r) {
    // An explicit false is sent. Compare the session tests, where std::nullopt for the same field
    // leaves returnByValue out of the request.
    EXPECT_EQ(r.params, json({{"expression", "1+"}, {"returnByValue", false}}));
    return Reply::Result(
        {{"result", {{"type", "object"}, {"objectId", "ctl"}}},
         {"exceptionDetails",
          {{"exceptionId", 3},
           {"text", "Uncaught"},
           {"exception",
            {{"type", "object"}, {"description", "SyntaxError"}}}}}});
  });
  s.On("Target.closeTarget", [](const Request&) {
    // A string where the typed reply expects another type, to make the decoder fail on an
    // otherwise valid protocol reply.
    return Reply::Result({{"success", "yes"}});
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  // A script that throws is still a successful call: ok() holds, and the exception travels inside
  // the result as exceptionDetails.
  auto ev = h->Client->Runtime.Evaluate(Context::Background(), {"1+", false});
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev->result.objectId.value_or(""), "ctl");
  ASSERT_TRUE(ev->exceptionDetails && ev->exceptionDetails->exception);
  EXPECT_EQ(ev->exceptionDetails->exception->description.value_or(""),
            "SyntaxError");

  // A reply of the wrong shape names the method and the decoding failure.
  auto ct = h->Client->Target.CloseTarget(Context::Background(), {"t"});
  ASSERT_FALSE(ct.ok());
  EXPECT_TRUE(
      startsWith(ct.error().text(),
                 "brp.Target: CloseTarget: brp: decode Target.closeTarget: "))
      << ct.error().text();
}

// Checks how a protocol error is rendered: the code is shown each time, while the data part
// appears only when it is not empty.
TEST(HolderTest, ErrorReplies) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "brp.Runtime: Enable: rpc error: refused (code = -32000)"},
      {"no such thing",
       "brp.Runtime: Enable: rpc error: refused (code = -32000, data = no "
       "such thing)"},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case. It is destroyed at the end of the iteration, before c goes out
    // of scope, so the handler may hold c by reference.
    StandIn s;
    s.On("Runtime.enable", [&](const Request&) {
      return Reply::Error(-32000, "refused", c.data);
    });
    s.On("Target.createTarget",
         [](const Request&) { return Reply::Error(-32602, "bad url"); });
    auto h = Open(s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Client->Runtime.Enable(Context::Background()).text(), c.want);
    // The holder's own call passes the protocol error on unchanged.
    auto t = h->CreateHiddenTarget(Context::Background(), "about:blank");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "rpc error: bad url (code = -32602)");
  }
}

// The first evaluate is answered 300 ms late against a 50 ms deadline, so its caller is gone when
// the reply comes. That reply must be neither handed to the next call nor treated as a protocol
// failure.
TEST(HolderTest, LateReplyIsDroppedAndConnectionGoesOn) {
  StandIn s;
  std::atomic<int> n{0};
  s.On("Runtime.evaluate", [&](const Request&) {
    // Only the first request gets the slow answer. The differing object ids show which reply the
    // second call received.
    if (n++ == 0) {
      return Reply::Result({{"result", {{"objectId", "late"}}}}).After(300ms);
    }
    return Reply::Result({{"result", {{"objectId", "second"}}}});
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 50ms);
  auto r = h->Client->Runtime.Evaluate(ctx, {"x", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(r.error().text(),
            "brp.Runtime: Evaluate: context deadline exceeded");
  cancel();
  std::this_thread::sleep_for(400ms);  // the late reply arrives meanwhile
  // By now at least 400 ms have passed since the first call gave up, well beyond the 300 ms delay.
  // Were the stale reply matched to this call, the id would read "late".
  auto r2 =
      h->Client->Runtime.Evaluate(Context::Background(), {"y", std::nullopt});
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  EXPECT_EQ(r2->result.objectId.value_or(""), "second");
}

// A call must obey its context even while its own bytes are stuck in the socket, not just while it
// waits for a reply.
TEST(HolderTest, CallReturnsWhileItsRequestIsStillBeingWritten) {
  StandIn s;
  s.On("Runtime.enable",
       [](const Request&) { return Reply::Result().ThenStopReading(); });
  auto h = Open(s);
  ASSERT_TRUE(h);
  // The reply to this call is the last thing the peer does before it stops reading, so the next
  // request is sure to meet a reader that has gone quiet.
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));
  // Nothing reads any more: 64 MB cannot leave the socket buffers.
  auto big = std::make_shared<std::string>(randomBase64(64 << 20));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The init-capture copies cancel, because C++17 does not let a lambda capture a structured
  // binding by name. The 200 ms pause gives the write time to fill the buffers and block.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r = h->Client->Runtime.CallFunctionOn(ctx, CallWithString(big));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCanceled);
  // Giving up one call is not a connection failure, so Close still reports no error, and it must
  // return although the peer reads nothing.
  EXPECT_FALSE(h->Close());
}

// The peer agrees to compression but leaves out the no-context-takeover parameters. The dial must
// fail and name the absent parameter instead of going on with a shared compression window.
TEST(HolderTest, CompressionAnswerWithoutBothParametersFailsTheDial) {
  Options o;
  o.deflate = Options::Deflate::kAcceptWithoutParams;
  StandIn s(o);
  auto h = NewHolder(Context::Background(), s.Address());
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(startsWith(h.error().text(), "dial BRP WebSocket endpoint: "))
      << h.error().text();
  EXPECT_NE(h.error().text().find("server_no_context_takeover"),
            std::string::npos);
}

TEST(HolderTest, DialFailures) {
  // A port where nothing listens: bind one, then close it.
  int port;
  {
    StandIn s;
    port = s.Port();
  }
  auto h = NewHolder(Context::Background(),
                     "ws://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(startsWith(h.error().text(), "dial BRP WebSocket endpoint: "))
      << h.error().text();

  StandIn s;
  // An already canceled context fails the dial with the context's own error, even though this peer
  // is up and would answer.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto h2 = NewHolder(ctx, s.Address());
  ASSERT_FALSE(h2.ok());
  EXPECT_EQ(h2.error().text(), "dial BRP WebSocket endpoint: context canceled");

  // A peer that takes the connection and never answers the handshake (the
  // kernel accepts it into the backlog): the deadline ends the wait and
  // names the step. NewHolder's own deadline works the same way, later.
  // A context that ended before or while the lookup finished must not let
  // the dial go on to connect and wait there for ever.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind. getsockname then writes the
  // chosen port back into this struct for the addresses below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody calls accept, so connections pile up in the backlog. The table makes at most 1 + 1 + 20
  // + 20 = 42 dials, which fits within 64, so a connect does not stall for want of room.
  ASSERT_EQ(::listen(silent, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  struct Quiet {
    const char* scheme;
    std::chrono::milliseconds deadline;  // zero: canceled before the dial
    const char* after;                   // the error past the prefix
  } quiet[] = {
      // Generous: under a loaded sanitizer build the trust store alone can
      // take a few hundred milliseconds, and the step reached is the point.
      {"ws", 2000ms, "websocket handshake: context deadline exceeded"},
      {"wss", 2000ms, "tls handshake: context deadline exceeded"},
      {"ws", 0ms, "context canceled"},
      {"wss", 0ms, "context canceled"},
  };
  for (const auto& q : quiet) {
    // One round is enough when a deadline has to run out. The canceled cases are a matter of
    // timing between the lookup and the cancellation, so they run 20 times to give a wrong order a
    // chance to show.
    for (int round = 0; round < (q.deadline.count() ? 1 : 20); ++round) {
      auto [soon, release] =
          q.deadline.count()
              ? base::WithTimeout(Context::Background(), q.deadline)
              : base::WithCancel(Context::Background());
      // Ends the context before the dial starts. The release after the dial then runs a second
      // time for these cases, so the cancel function must accept repeated calls.
      if (!q.deadline.count()) release();
      auto h3 = NewHolder(soon, std::string(q.scheme) + "://127.0.0.1:" +
                                    std::to_string(ntohs(a.sin_port)) +
                                    "/devtools/browser/x");
      release();
      ASSERT_FALSE(h3.ok());
      EXPECT_EQ(h3.error().text(),
                std::string("dial BRP WebSocket endpoint: ") + q.after)
          << q.scheme << " round " << round;
    }
  }
  ::close(silent);
}

// Sets an environment variable for the scope; puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may be invalid
    // once the variable changes.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after a later scope had changed it
  // again.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  // Empty means the variable was not set before, in which case the destructor removes it. A
  // variable set to the empty string is a different state and is put back as such.
  std::optional<std::string> old_;
};

// Throwaway self-signed certificates, made by the openssl tool in a
// directory that goes with the object.
class CertDir {
 public:
  CertDir() {
    std::string t = ::testing::TempDir() + "brp-tls-XXXXXX";
    // mkdtemp replaces the X characters in place, so t holds the real name only after it succeeds.
    // On failure dir_ stays empty, which Make and the destructor both check.
    if (::mkdtemp(t.data())) dir_ = t;
  }
  ~CertDir() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Dir() const { return dir_; }
  // <name>.pem and <name>.key, for `san` ("IP:127.0.0.1", "DNS:x").
  bool Make(const std::string& name, const std::string& san) const {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 1 -subj /CN=standin -addext subjectAltName=" +
        san + " -keyout " + Key(name) + " -out " + Cert(name) +
        " >/dev/null 2>&1";
    // With no directory the command does not run at all, since Cert and Key would then name files
    // in the root directory. Otherwise the exit status is the only sign of success, because the
    // tool's output is discarded.
    return !dir_.empty() && std::system(cmd.c_str()) == 0;
  }
  std::string Cert(const std::string& name) const {
    return dir_ + "/" + name + ".pem";
  }
  std::string Key(const std::string& name) const {
    return dir_ + "/" + name + ".key";
  }

 private:
  std::string dir_;
};

// wss:// trusts what the system's store (here: SSL_CERT_FILE) trusts, for
// the host dialed only.
TEST(TlsTest, ServerMustBeTrustedForTheHostDialed) {
  // "ip" and "other" are issued for the same address but are separate certificates with separate
  // keys. Serving one while trusting the other therefore fails on trust alone, not on the host.
  CertDir certs;
  ASSERT_TRUE(certs.Make("ip", "IP:127.0.0.1"));
  ASSERT_TRUE(certs.Make("name", "DNS:localhost"));
  ASSERT_TRUE(certs.Make("other", "IP:127.0.0.1"));
  ASSERT_TRUE(certs.Make("wrong", "DNS:wrong.example"));
  // Ends at the opening parenthesis, so the prefix check covers the fixed text and the reason that
  // follows is searched for separately.
  const std::string kVerifyFailed =
      "dial BRP WebSocket endpoint: tls handshake: certificate verify failed (";
  // Each row changes trust or host. In the "wrong" rows the served certificate is itself trusted,
  // so just the host check can refuse it. The expected server name is empty for an IP address
  // because that TLS extension carries host names only.
  struct Case {
    const char* served;   // the server's certificate
    const char* trusted;  // the one SSL_CERT_FILE names
    const char* host;
    const char* reason;  // in the dial's error; null: the dial succeeds
    const char* sni;     // the server name the server saw
  } cases[] = {
      {"ip", "ip", "127.0.0.1", nullptr, ""},
      {"name", "name", "localhost", nullptr, "localhost"},
      {"ip", "other", "127.0.0.1", "self-signed certificate", ""},
      {"wrong", "wrong", "127.0.0.1", "IP address mismatch", ""},
      {"wrong", "wrong", "localhost", "hostname mismatch", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.served) + " trusting " + c.trusted + " at " +
                 c.host);
    // Nothing but the one file: the directory holds no hashed names.
    ScopedEnv file("SSL_CERT_FILE", certs.Cert(c.trusted));
    // Both variables must be set before the dial below, and they are put back at the end of each
    // iteration, so no case sees another's trust settings.
    ScopedEnv dir("SSL_CERT_DIR", certs.Dir());
    Options o;
    o.tls_cert_file = certs.Cert(c.served);
    o.tls_key_file = certs.Key(c.served);
    StandIn s(o);
    std::string addr = std::string("wss://") + c.host + ":" +
                       std::to_string(s.Port()) + "/devtools/browser/standin";
    auto h = NewHolder(Context::Background(), addr);
    if (c.reason) {
      ASSERT_FALSE(h.ok());
      EXPECT_TRUE(startsWith(h.error().text(), kVerifyFailed))
          << h.error().text();
      EXPECT_NE(h.error().text().find(c.reason), std::string::npos)
          << h.error().text();
    } else {
      ASSERT_TRUE(h.ok()) << h.error().text();
      ASSERT_FALSE((*h)->Client->Runtime.Enable(Context::Background()));
      // A frame-sized message crosses TLS in one piece too.
      auto big = std::make_shared<std::string>(randomBase64(8 << 20));
      auto r = (*h)->Client->Runtime.CallFunctionOn(Context::Background(),
                                                    CallWithString(big));
      ASSERT_TRUE(r.ok()) << r.error().text();
      auto reqs = s.Requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].params["arguments"][0]["value"], *big);
      EXPECT_FALSE((*h)->Close());
    }
    // Checked for refused dials as well: the client sends the server name in its first handshake
    // message, before it has seen the certificate.
    auto names = s.TlsServerNames(1, 10s);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], c.sni);
  }
}

TEST(HolderTest, ConnectionDroppedMidCall) {
  StandIn s;
  s.On("Runtime.enable", [](const Request&) { return Reply::Drop(); });
  auto h = Open(s);
  ASSERT_TRUE(h);
  // Subscribed before the drop, so the test can check that a reader with nothing buffered learns
  // of the loss too.
  auto sub = h->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE(h->Closed());
  Error err = h->Client->Runtime.Enable(Context::Background());
  ASSERT_TRUE(err);
  // Only the prefix is fixed. What follows "read: " depends on how the drop reaches the socket.
  // The rest of the test takes the actual text and demands the same words everywhere else.
  EXPECT_TRUE(startsWith(
      err.text(), "brp.Runtime: Enable: brp: connection is closing: read: "))
      << err.text();
  // Later calls, the subscription and Close all report the closing error,
  // and so does the holder when asked why it closed.
  std::string closing = err.text().substr(strlen("brp.Runtime: Enable: "));
  EXPECT_EQ(h->Closed().text(), closing);
  EXPECT_EQ(h->Client->Runtime.AddBinding(Context::Background(), {"b"}).text(),
            "brp.Runtime: AddBinding: " + closing);
  // This signal is not closed during the test, so WaitReady can return only because the
  // subscription is ready. A subscription that has ended counts as ready, which lets a reader
  // fetch the error.
  base::Signal never;
  EXPECT_TRUE((*sub)->WaitReady(never));
  auto ev = (*sub)->Recv();
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().text(), closing);
  EXPECT_EQ(h->Close().text(), closing);
}

// A page that crashed never answers; the browser's word of the crash must
// end the waiting call, and every later one, with the error given.
TEST(HolderTest, FailOnEventFailsWaitingAndLaterCalls) {
  StandIn s;
  s.On("Runtime.evaluate", [](const Request&) { return Reply::NoReply(); });
  // The event is sent along with the reply to addBinding, so it is already buffered in the
  // subscription when the crash comes later.
  s.On("Runtime.addBinding", [](const Request&) {
    return Reply::Result().WithEvent("Runtime.bindingCalled", {{"name", "a"}});
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  auto sub = h->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  // Registers the error to fail with when the named event arrives. Nothing changes until then,
  // which the unrelated event further down confirms.
  h->FailOn("Inspector.targetCrashed", Error::New("tab crashed"));
  ASSERT_FALSE(h->Client->Runtime.AddBinding(Context::Background(), {"a"}));
  // Other events leave the connection alone.
  ASSERT_TRUE(s.PushEvent("Inspector.detached", {{"reason", "x"}}));
  // A barrier: the reply comes behind the pushed event on the same connection, so once this
  // returns the event has been handled and Failure can be checked without a race.
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));
  EXPECT_FALSE(h->Failure());

  std::thread crash([&] {
    // Waits until the evaluate request has reached the peer, so the crash meets a call that is
    // already waiting and not one still to be made.
    ASSERT_TRUE(s.WaitForRequests(1, kWait, "Runtime.evaluate"));
    ASSERT_TRUE(s.PushEvent("Inspector.targetCrashed", json::object()));
  });
  auto ev = h->Client->Runtime.Evaluate(Context::Background(), {"1", {}});
  crash.join();
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().text(), "brp.Runtime: Evaluate: tab crashed");
  EXPECT_EQ(h->Failure().text(), "tab crashed");
  // After a FailOn event, Failure and Closed both give the registered error itself, with no
  // "connection is closing" wrapped around it.
  EXPECT_EQ(h->Closed().text(), "tab crashed");
  EXPECT_EQ(h->Client->Runtime.Enable(Context::Background()).text(),
            "brp.Runtime: Enable: tab crashed");
  // What arrived before the crash is still delivered, then the end.
  base::Signal never;
  ASSERT_TRUE((*sub)->WaitReady(never));
  EXPECT_EQ((*sub)->Recv()->name, "a");
  auto end = (*sub)->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "tab crashed");
  // The failure also closes the socket. It does not just mark the holder as failed.
  EXPECT_TRUE(s.WaitForNoConnections(kWait));
  EXPECT_EQ(h->Close().text(), "tab crashed");
}

// Text that does not parse carries no id that could tie it to a call, so the whole connection is
// given up and the waiting call gets the reason.
TEST(HolderTest, NotJSONLosesTheConnection) {
  StandIn s;
  s.On("Runtime.enable", [](const Request&) { return Reply::Raw("}{ nope"); });
  auto h = Open(s);
  ASSERT_TRUE(h);
  Error err = h->Client->Runtime.Enable(Context::Background());
  EXPECT_EQ(err.text(),
            "brp.Runtime: Enable: brp: connection is closing: read: message "
            "is not a JSON object");
}

TEST(SubscriptionTest, EventsWaitUntilReadInOrderAndSurviveTheClose) {
  StandIn s;
  const int kEvents = 500;
  s.On("Runtime.addBinding", [&](const Request&) {
    Reply r = Reply::Result();
    // An event of another kind placed first. If it leaked into the bindingCalled subscription, the
    // read for i = 0 would fail on its payload.
    r.WithEvent("Runtime.consoleAPICalled", {{"type", "log"}});
    for (int i = 0; i < kEvents; ++i) {
      r.WithEvent("Runtime.bindingCalled", {{"name", "sendWebMChunk"},
                                            {"payload", std::to_string(i)},
                                            {"executionContextId", 4}});
    }
    return r;
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  // Events before the subscription are not seen.
  ASSERT_TRUE(s.PushEvent("Runtime.bindingCalled", {{"name", "early"}}));
  // Makes sure the early event has been handled before the subscription exists. Without this
  // barrier it could arrive afterwards and be read as the first event.
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));
  auto sub = h->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(
      h->Client->Runtime.AddBinding(Context::Background(), {"sendWebMChunk"}));
  // Let them all arrive while nobody reads, then lose the connection.
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));  // a barrier
  // All 500 events have been received but not read at this point. Losing the connection must not
  // discard them: the loop reads 0 to 499 in order, and the error comes only after the last.
  s.DropConnections();
  base::Signal never;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE((*sub)->WaitReady(never));
    auto ev = (*sub)->Recv();
    ASSERT_TRUE(ev.ok()) << i << ": " << ev.error().text();
    EXPECT_EQ(ev->payload, std::to_string(i));
    EXPECT_EQ(ev->name, "sendWebMChunk");
    EXPECT_EQ(ev->executionContextId, 4);
  }
  auto end = (*sub)->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(
      startsWith(end.error().text(), "brp: connection is closing: read: "))
      << end.error().text();
}

TEST(SubscriptionTest, EndsWithItsContextAndOnClose) {
  StandIn s;
  auto h = Open(s);
  ASSERT_TRUE(h);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto sub = h->Client->Runtime.BindingCalled(ctx);
  ASSERT_TRUE(sub.ok());
  // A second subscription to the same event with its own context and its own buffer. Ending one
  // must leave the other untouched.
  auto other = h->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(s.PushEvent("Runtime.bindingCalled", {{"name", "a"}}));
  base::Signal never;
  ASSERT_TRUE((*sub)->WaitReady(never));
  // Not ready yet: WaitReady gives way to its stop signal.
  base::Signal stop;
  // With the stop signal already closed, WaitReady does not block: it answers at once whether
  // something is ready.
  stop.Close();
  auto third = h->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE((*third)->WaitReady(stop));

  cancel();  // a read now reports the context's error, buffered or not
  auto ev = (*sub)->Recv();
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().text(), "context canceled");
  // A canceled subscription stays ready, so a loop of WaitReady and Recv sees the error instead of
  // hanging.
  EXPECT_TRUE((*sub)->WaitReady(never));

  ASSERT_TRUE((*other)->WaitReady(never));
  EXPECT_EQ((*other)->Recv()->name, "a");
  EXPECT_FALSE((*other)->Close());
  // After Close a further read fails instead of waiting for an event that cannot come.
  EXPECT_FALSE((*other)->Recv().ok());
}

TEST(FrameLimitTest, TooLargeEvenCompressedIsRefusedBeforeAnyByte) {
  StandIn s;
  auto h = Open(s);
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));
  // The request must be counted before the byte total is taken, or its bytes could be mistaken for
  // part of the refused message.
  ASSERT_TRUE(s.WaitForRequests(1, kWait));
  uint64_t before = s.BytesReceived(0);
  // Base64 of random bytes deflates to about 3/4: still over the limit.
  auto big = std::make_shared<std::string>(
      randomBase64(kMaxFrameBytes / 3 * 4 + (8 << 20)));
  // The text is 4/3 of the limit plus 8 MiB. At a ratio of 3/4 that still leaves about the limit
  // plus 6 MiB, so neither the plain nor the compressed form fits in one frame.
  auto r = h->Client->Runtime.CallFunctionOn(Context::Background(),
                                             CallWithString(big));
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().text();
  EXPECT_NE(text.find("too large"), std::string::npos) << text;
  EXPECT_NE(text.find("write buffer"), std::string::npos) << text;
  EXPECT_NE(text.find("compression"), std::string::npos) << text;
  // The refusal ends the connection, not just the one call: a tiny request afterwards fails with
  // the same error under its own method's prefix.
  Error small = h->Client->Runtime.Enable(Context::Background());
  EXPECT_EQ(small.text(),
            "brp.Runtime: Enable: " +
                text.substr(strlen("brp.Runtime: CallFunctionOn: ")));
  // Gives bytes that were wrongly sent time to arrive, since an unchanged counter right after the
  // call would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.BytesReceived(0), before);
  EXPECT_EQ(s.Requests().size(), 1u);
}

TEST(FrameLimitTest, UncompressedWhenItFitsElseOneCompressedFrame) {
  StandIn s;
  auto h = Open(s);
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Client->Runtime.Enable(Context::Background()));
  ASSERT_TRUE(s.WaitForRequests(1, kWait));

  // Rows on both sides of the limit. The JSON around the value takes 137 bytes here, so the second
  // row makes a message 63 bytes under the limit, while the third can go out only when compressed.
  struct Case {
    size_t len;
    bool compressed;
  } cases[] = {
      {1 << 20, false},               // fits: sent as it is
      {kMaxFrameBytes - 200, false},  // just fits
      {kMaxFrameBytes + (16 << 20), true},
  };
  size_t n = 1;
  for (const auto& c : cases) {
    // Compressible text, which is sent as it is whenever it fits.
    auto v = std::make_shared<std::string>(c.len, 'a');
    // Changes one byte in every 4096, so the text is not a single run yet still compresses very
    // well.
    for (size_t i = 0; i < v->size(); i += 4096) (*v)[i] = 'b';
    runtime::CallFunctionOnArgs args = CallWithString(v);
    // Drops the object id so that the message matches the text built by hand below, which has no
    // such member.
    args.objectId.reset();
    // Must equal the client's encoding byte for byte, because the expected sizes are taken from
    // it. The enable call used id 1, so the first row is sent with id 2, which is n + 1.
    std::string msg =
        "{\"id\":" + std::to_string(n + 1) +
        ",\"method\":\"Runtime.callFunctionOn\",\"params\":{"
        "\"functionDeclaration\":\"function(x) { return x.length; }\","
        "\"arguments\":[{\"value\":\"" +
        *v + "\"}]}}";
    // The compressed size is computed with the default parameters and the same frame limit, so the
    // prediction can be compared with the bytes the peer counts.
    size_t payload =
        c.compressed ? WriterDeflatedBytes(msg, DeflateParams{}, kMaxFrameBytes)
                     : msg.size();
    ASSERT_GT(payload, 0u);
    // No other call is in flight, so the growth of this counter belongs to the one message sent
    // next.
    uint64_t before = s.BytesReceived(0);
    auto r = h->Client->Runtime.CallFunctionOn(Context::Background(), args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ++n;
    ASSERT_TRUE(s.WaitForRequests(n, kWait));
    Request got = s.Requests().back();
    // The peer reports the size of the message after decompression, so it equals the plain text in
    // every row, however it travelled.
    EXPECT_EQ(got.size, msg.size());
    // get_ref reads the string in place and avoids another copy of a value as large as the frame
    // limit.
    EXPECT_EQ(got.params["arguments"][0]["value"]
                  .get_ref<const std::string&>()
                  .size(),
              c.len);
    // One frame: one header, and exactly the predicted payload.
    EXPECT_EQ(s.BytesReceived(0) - before, payload + FrameHeaderBytes(payload))
        << c.len;
  }
}

TEST(FrameLimitTest, WithoutCompressionAMessageOverTheLimitIsRefused) {
  Options o;
  o.deflate = Options::Deflate::kDecline;
  StandIn s(o);
  auto h = Open(s);
  ASSERT_TRUE(h);
  // The value alone fills the limit and the JSON around it goes beyond. It would shrink to almost
  // nothing if deflated, so the refusal shows that the declined extension is respected.
  auto v = std::make_shared<std::string>(kMaxFrameBytes, 'a');
  auto r = h->Client->Runtime.CallFunctionOn(Context::Background(),
                                             CallWithString(v));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("too large"), std::string::npos);
}

TEST(HolderTest, CloseTwiceAndCallsAfterClose) {
  StandIn s;
  s.On("Runtime.evaluate", [](const Request&) { return Reply::NoReply(); });
  auto h = Open(s);
  ASSERT_TRUE(h);
  Error waiting;
  std::thread caller([&] {
    auto r =
        h->Client->Runtime.Evaluate(Context::Background(), {"x", std::nullopt});
    // Written on the caller thread and read by the test only after join, so it needs no lock.
    waiting = r.error();
  });
  // Without this wait, Close could run before the call was sent, and the test would no longer
  // cover a call that is waiting for its reply.
  ASSERT_TRUE(s.WaitForRequests(1, kWait));
  // The first Close of a healthy connection reports no error. The second finds it closed and
  // returns the closing error, the same text that waiting and later calls receive.
  EXPECT_FALSE(h->Close());
  caller.join();
  EXPECT_EQ(waiting.text(),
            "brp.Runtime: Evaluate: brp: connection is closing");
  EXPECT_EQ(h->Close().text(), "brp: connection is closing");
  EXPECT_EQ(h->Client->Runtime.Enable(Context::Background()).text(),
            "brp.Runtime: Enable: brp: connection is closing");
  EXPECT_FALSE(h->Client->Runtime.BindingCalled(Context::Background()).ok());
  EXPECT_TRUE(s.WaitForNoConnections(kWait));

  // A holder built from two null pointers has nothing to close, and Close must cope with that and
  // report no error.
  Holder empty(nullptr, nullptr);
  EXPECT_FALSE(empty.Close());
}

TEST(HolderTest, ConcurrentCallsGetTheirOwnReplies) {
  StandIn s;
  s.On("Runtime.evaluate", [](const Request& r) {
    // Echoes the expression as the object id, so every caller can tell its own reply from
    // another's: thread 3 in round 17 sends "3/17" and expects "3/17" back.
    return Reply::Result({{"result", {{"objectId", r.params["expression"]}}}});
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string e = std::to_string(t) + "/" + std::to_string(i);
        auto r = h->Client->Runtime.Evaluate(Context::Background(),
                                             {e, std::nullopt});
        if (!r.ok() || r->result.objectId != e) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  // Ids were handed out once each, from 1.
  std::set<int64_t> ids;
  // 8 threads with 50 calls each make 400 requests. 400 distinct ids with a smallest of 1 and a
  // largest of 400 leave no room for a gap or a duplicate.
  for (const auto& r : s.Requests()) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 400);
}

// A socket pair as the dialer's byte stream.
class FdStream : public ByteStream {
 public:
  // Takes over the descriptor, which the destructor closes, so the creator must not close it as
  // well.
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }
  // A result of zero means the other end has closed. It is passed on as a successful read of zero
  // bytes, not as an error.
  Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return Error::New(std::string("read: ") + strerror(errno));
    return static_cast<size_t>(r);
  }
  Error Write(std::string_view d) override {
    // write may take only part of the data, so the rest is sent in further rounds. Empty input
    // returns success at once.
    while (!d.empty()) {
      ssize_t r = ::write(fd_, d.data(), d.size());
      if (r < 0) return Error::New(std::string("write: ") + strerror(errno));
      d.remove_prefix(r);
    }
    return {};
  }
  // shutdown wakes a thread that is blocked in Read on this descriptor. The number itself is
  // released only by the destructor, so it cannot be reused while a read is still using it.
  Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  int fd_;
};

TEST(HolderTest, CustomDialerCarriesJSONDirectly) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string seen;
  // Plays the browser on the other end of the pair, reading and writing bare JSON with no
  // WebSocket framing. It takes its own copy of the descriptor.
  std::thread peer([&, fd = fds[1]] {
    char buf[4096];
    // The first test also guards the second: back() is reached only once a brace has been found,
    // so it is not called on an empty string.
    while (seen.find('}') == std::string::npos || seen.back() != '}') {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, n);
    }
    // An event and a reply arrive in one write, separated by a space. The event's payload holds
    // braces and escaped quotes inside a string, so whoever splits the stream into objects must
    // track strings and not just count braces.
    std::string out =
        R"({"method":"Runtime.bindingCalled","params":{"name":"n","payload":"{\"}\":1}"}} )"
        R"({"id":1,"result":{"targetId":"T1"}})";
    (void)!::write(fd, out.data(), out.size());
    ::read(fd, buf, sizeof buf);  // until the client closes
    ::close(fd);
  });
  std::string dialed;
  Dialer dialer =
      [&](const Context&,
          const std::string& addr) -> Result<std::unique_ptr<ByteStream>> {
    dialed = addr;
    return std::unique_ptr<ByteStream>(std::make_unique<FdStream>(fds[0]));
  };
  auto h = NewHolder(Context::Background(), "ws://x/y", dialer);
  ASSERT_TRUE(h.ok()) << h.error().text();
  // Subscribed before the call, because the peer sends the event just ahead of the reply and an
  // earlier event would be missed.
  auto sub = (*h)->Client->Runtime.BindingCalled(Context::Background());
  ASSERT_TRUE(sub.ok());
  auto r = (*h)->CreateHiddenTarget(Context::Background(), "about:blank");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->targetId, "T1");
  EXPECT_EQ((*sub)->Recv()->payload, "{\"}\":1}");
  EXPECT_EQ(dialed, "ws://x/y");
  // Reading seen here is sound because the peer stops adding to it before it sends the reply that
  // the call above waited for.
  EXPECT_EQ(
      seen,
      R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","background":true,"hidden":true}})");
  // Must come before the join: the peer's last read returns only when this side closes.
  EXPECT_FALSE((*h)->Close());
  peer.join();

  Dialer failing = [](const Context&, const std::string&)
      -> Result<std::unique_ptr<ByteStream>> { return Error::New("no way"); };
  auto f = NewHolder(Context::Background(), "ws://x/y", failing);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "dial BRP WebSocket endpoint: no way");
}

// A peer that announces or sends a message past the incoming limit loses
// the connection as soon as that is known, holding no more than the limit:
// over a WebSocket from the frame's header, over a dialer's stream once the
// object grows past it.
TEST(HolderTest, IncomingPastTheLimitLosesTheConnection) {
  // Built from IncomingTooLarge, so the test follows the wording of that error instead of
  // repeating it.
  const std::string lost = "brp.Runtime: Enable: brp: connection is closing: " +
                           IncomingTooLarge().text();
  {
    SCOPED_TRACE("websocket");
    StandIn s;
    s.On("Runtime.enable", [](const Request&) { return Reply::NoReply(); });
    auto h = Open(s);
    ASSERT_TRUE(h);
    std::thread call([&] {
      EXPECT_EQ(h->Client->Runtime.Enable(Context::Background()).text(), lost);
    });
    ASSERT_TRUE(s.WaitForRequests(1, kWait));
    // The header announces 512 MiB, but only the first eight bytes of the message follow. The
    // connection must be dropped on the strength of the announced length, since the rest is not
    // sent.
    ASSERT_TRUE(s.PushFrameStart(uint64_t{512} << 20, R"({"id":1,)"));
    call.join();
    EXPECT_TRUE(s.WaitForNoConnections(kWait));
  }
  {
    SCOPED_TRACE("dialer's stream");
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Dialer dialer =
        [&](const Context&,
            const std::string&) -> Result<std::unique_ptr<ByteStream>> {
      return std::unique_ptr<ByteStream>(std::make_unique<FdStream>(fds[0]));
    };
    auto h = NewHolder(Context::Background(), "ws://x/y", dialer);
    ASSERT_TRUE(h.ok()) << h.error().text();
    std::thread call([&] {
      EXPECT_EQ((*h)->Client->Runtime.Enable(Context::Background()).text(),
                lost);
    });
    // An object that never ends, twice the limit long: the writes fail once
    // the holder has stopped reading, long before the end.
    std::string never =
        R"({"id":1,"result":")" + std::string(kMaxIncomingBytes * 2, 'a');
    size_t written = 0;
    while (written < never.size()) {
      ssize_t n =
          ::write(fds[1], never.data() + written, never.size() - written);
      // A failed write is the expected way out: once the holder closes its end, the pair refuses
      // further data. Reaching the full length would mean that it kept reading.
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    call.join();
    // The peer can have handed over somewhat more than the limit, as some bytes sit in socket
    // buffers. The 8 MiB allowance covers that and stays far below the doubled size offered.
    EXPECT_LT(written, kMaxIncomingBytes + (8u << 20));
    ::close(fds[1]);
  }
}

// Flattened sessions
// -----------------------------------------------------------

std::shared_ptr<Holder> Attach(Holder& browser, const std::string& target) {
  auto h = browser.AttachToTarget(Context::Background(), target);
  EXPECT_TRUE(h.ok()) << h.error().text();
  return h.ok() ? *h : nullptr;
}

// A connection to the stand-in and a session on its target "T1".
bool OpenWithTab(const StandIn& s, std::shared_ptr<Holder>& browser,
                 std::shared_ptr<Holder>& tab) {
  // Both results go to the caller's pointers, which may be left null, so the return value has to
  // be checked before either is used. The attach is skipped when the dial failed.
  browser = Open(s);
  if (browser) tab = Attach(*browser, "T1");
  return browser && tab;
}

TEST(SessionTest, CallsCarryTheSessionIdAndGetTheirReplies) {
  StandIn s;
  // Echoes the session id the request carried, so the result shows on whose behalf each call was
  // sent.
  s.On("Runtime.evaluate", [](const Request& r) {
    return Reply::Result({{"result", {{"objectId", r.session_id}}}});
  });
  std::shared_ptr<Holder> browser, tab;
  ASSERT_TRUE(OpenWithTab(s, browser, tab));
  const Context ctx = Context::Background();
  auto in_tab = tab->Client->Runtime.Evaluate(ctx, {"1+1", std::nullopt});
  ASSERT_TRUE(in_tab.ok()) << in_tab.error().text();
  EXPECT_EQ(in_tab->result.objectId.value_or(""), "standin-session-1");
  auto in_browser = browser->Client->Runtime.Evaluate(ctx, {"2", std::nullopt});
  ASSERT_TRUE(in_browser.ok()) << in_browser.error().text();
  // The fallback "-" tells an absent object id from an empty one: the browser's own call must
  // carry no session id, and the echo is then an empty string.
  EXPECT_EQ(in_browser->result.objectId.value_or("-"), "");

  // A session id is written as a JSON string, whatever it holds.
  s.On("Target.attachToTarget", [](const Request&) {
    return Reply::Result({{"sessionId", "s\"2"}});
  });
  auto odd = Attach(*browser, "T2");
  ASSERT_TRUE(odd);
  ASSERT_FALSE(odd->Client->Runtime.Enable(ctx));

  auto reqs = s.Requests();
  // Attach, two evaluates, attach, enable. The ids run from 1 to 5 across the browser and its
  // sessions, because they share one connection and one counter.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(
      reqs[0].text,
      R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T1","flatten":true}})");
  EXPECT_EQ(
      reqs[1].text,
      R"({"id":2,"method":"Runtime.evaluate","sessionId":"standin-session-1","params":{"expression":"1+1"}})");
  EXPECT_EQ(reqs[2].session_id, "");
  EXPECT_EQ(reqs[4].text,
            R"({"id":5,"method":"Runtime.enable","sessionId":"s\"2"})");
  EXPECT_EQ(reqs[4].session_id, "s\"2");
}

TEST(SessionTest, EventsReachOnlyTheirOwnScope) {
  StandIn s;
  std::shared_ptr<Holder> browser, tab;
  ASSERT_TRUE(OpenWithTab(s, browser, tab));
  const Context ctx = Context::Background();
  auto tab_sub = tab->Client->Runtime.BindingCalled(ctx);
  auto browser_sub = browser->Client->Runtime.BindingCalled(ctx);
  ASSERT_TRUE(tab_sub.ok() && browser_sub.ok());
  ASSERT_TRUE(s.PushSessionEvent("standin-session-1", "Runtime.bindingCalled",
                                 {{"name", "tab"}}));
  ASSERT_TRUE(s.PushEvent("Runtime.bindingCalled", {{"name", "browser"}}));
  // An event for a session this client does not know is dropped without reaching either
  // subscription or harming the connection.
  ASSERT_TRUE(s.PushSessionEvent("not-ours", "Runtime.bindingCalled",
                                 {{"name", "stranger"}}));
  ASSERT_FALSE(browser->Client->Runtime.Enable(ctx));  // a barrier

  base::Signal stopped;
  // Closed from the start, so WaitReady works as a poll. A buffered event still wins over the
  // closed signal, as the first check in the loop shows.
  stopped.Close();
  struct Case {
    // Borrowed from the subscriptions above, which stay alive until the test ends.
    BindingCalledClient* sub;
    const char* want;
  } cases[] = {{tab_sub->get(), "tab"}, {browser_sub->get(), "browser"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.sub->WaitReady(stopped)) << c.want;
    EXPECT_EQ(c.sub->Recv()->name, c.want);
    EXPECT_FALSE(c.sub->WaitReady(stopped)) << c.want;  // nothing more
  }
}

TEST(SessionTest, FailOnFailsTheSessionAlone) {
  StandIn s;
  s.On("Runtime.evaluate", [](const Request&) { return Reply::NoReply(); });
  std::shared_ptr<Holder> browser, tab;
  ASSERT_TRUE(OpenWithTab(s, browser, tab));
  const Context ctx = Context::Background();
  tab->FailOn("Inspector.targetCrashed", Error::New("tab crashed"));
  auto sub = tab->Client->Runtime.BindingCalled(ctx);
  ASSERT_TRUE(sub.ok());
  // The browser's own event of that name is not the session's.
  ASSERT_TRUE(s.PushEvent("Inspector.targetCrashed", json::object()));
  ASSERT_FALSE(browser->Client->Runtime.Enable(ctx));  // a barrier
  // A working call on the tab after the barrier shows that the session is still alive before the
  // real crash is sent.
  ASSERT_FALSE(tab->Client->Runtime.Enable(ctx));
  EXPECT_FALSE(tab->Failure());

  std::thread crash([&] {
    ASSERT_TRUE(s.WaitForRequests(1, kWait, "Runtime.evaluate"));
    ASSERT_TRUE(s.PushSessionEvent("standin-session-1",
                                   "Inspector.targetCrashed", json::object()));
  });
  auto ev = tab->Client->Runtime.Evaluate(ctx, {"1", std::nullopt});
  crash.join();
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().text(), "brp.Runtime: Evaluate: tab crashed");
  EXPECT_EQ(tab->Failure().text(), "tab crashed");
  EXPECT_EQ(tab->Client->Runtime.Enable(ctx).text(),
            "brp.Runtime: Enable: tab crashed");
  EXPECT_EQ((*sub)->Recv().error().text(), "tab crashed");
  EXPECT_EQ(tab->Close().text(), "tab crashed");
  // The browser's connection goes on.
  EXPECT_FALSE(browser->Failure());
  EXPECT_FALSE(browser->Client->Runtime.Enable(ctx));
  // Only the session ended. The one connection it shared with the browser is still open.
  EXPECT_EQ(s.OpenConnections(), 1);
}

TEST(SessionTest, EndsWithDetachCloseOrItsConnection) {
  enum class End { kDetached, kSessionClosed, kBrowserClosed, kDropped };
  // Lists the ways a session can end while a call waits. The checks go by prefix because the
  // dropped connection adds system text after "read: ", which the last row requires and the
  // browser's own close does not have.
  struct Case {
    End end;
    std::string want;  // the waiting call's error begins so
  } cases[] = {
      {End::kDetached, "brp: session detached"},
      {End::kSessionClosed, "brp: session is closing"},
      {End::kBrowserClosed, "brp: connection is closing"},
      {End::kDropped, "brp: connection is closing: read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StandIn s;
    s.On("Runtime.evaluate", [](const Request&) { return Reply::NoReply(); });
    std::shared_ptr<Holder> browser, tab;
    ASSERT_TRUE(OpenWithTab(s, browser, tab));
    const Context ctx = Context::Background();
    auto sub = tab->Client->Runtime.BindingCalled(ctx);
    ASSERT_TRUE(sub.ok());
    std::thread ender([&] {
      // Holds the ending back until the evaluate request is at the peer, so each case interrupts a
      // call already in progress.
      ASSERT_TRUE(s.WaitForRequests(1, kWait, "Runtime.evaluate"));
      switch (c.end) {
        case End::kDetached:
          ASSERT_TRUE(s.PushEvent(
              "Target.detachedFromTarget",
              {{"sessionId", "standin-session-1"}, {"targetId", "T1"}}));
          break;
        case End::kSessionClosed:
          EXPECT_FALSE(tab->Close());
          break;
        case End::kBrowserClosed:
          EXPECT_FALSE(browser->Close());
          break;
        case End::kDropped:
          s.DropConnections();
          break;
      }
    });
    auto ev = tab->Client->Runtime.Evaluate(ctx, {"1", std::nullopt});
    ender.join();
    ASSERT_FALSE(ev.ok());
    const std::string prefix = "brp.Runtime: Evaluate: ";
    ASSERT_TRUE(startsWith(ev.error().text(), prefix + c.want))
        << ev.error().text();
    std::string err = ev.error().text().substr(prefix.size());
    EXPECT_EQ((*sub)->Recv().error().text(), err);
    // For the session-closed case this is the second Close, so it returns the closing error
    // although the first one, in the thread above, reported none.
    EXPECT_EQ(tab->Close().text(), err);
    // Failure stays empty for these endings: it reports an error set up through FailOn, not an
    // ordinary close or loss.
    EXPECT_FALSE(tab->Failure());

    bool browser_alive =
        c.end == End::kDetached || c.end == End::kSessionClosed;
    // The negation turns the Error into true for success. A detached or closed session leaves the
    // browser usable, while the other two endings take the connection with them.
    EXPECT_EQ(!browser->Client->Runtime.Enable(ctx), browser_alive);
    // Only a close of our own tells the browser to detach.
    int detaches = 0;
    for (const auto& r : s.Requests()) {
      if (r.method != "Target.detachFromTarget") continue;
      ++detaches;
      EXPECT_EQ(r.params, json({{"sessionId", "standin-session-1"}}));
      // The detach request names the session in its params but is sent in the browser's scope,
      // without a session id of its own.
      EXPECT_EQ(r.session_id, "");
    }
    EXPECT_EQ(detaches, c.end == End::kSessionClosed ? 1 : 0);
  }
}

// Fetch and Page
// ---------------------------------------------------------------

// A posted answer returns before the browser's reply, which is dropped
// when it comes; later calls get their own replies; a closed connection
// refuses it.
TEST(FetchPageTest, PostedAnswersDoNotWaitForTheBrowser) {
  StandIn s;
  // Each reply is held for half a second. Were the 20 answers below to wait in turn, they would
  // take 20 x 500 ms = 10 s.
  s.On("Fetch.fulfillRequest", [](const Request&) {
    return Reply::Result().After(std::chrono::milliseconds(500));
  });
  s.On("Runtime.evaluate", [](const Request&) {
    return Reply::Result({{"result", {{"type", "number"}, {"value", 7}}}});
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(h->Client->Fetch.PostFulfillRequest(
        {"job-" + std::to_string(i), 204, {}, ""}));
  }
  ASSERT_FALSE(h->Client->Fetch.PostFailRequest({"job-x", "BlockedByClient"}));
  // All sent while none was answered: the stand-in holds each reply.
  ASSERT_TRUE(s.WaitForRequests(21, std::chrono::seconds(10)));
  // This reply overtakes the delayed ones, and the call must still receive its own result and not
  // one meant for a posted answer.
  auto eval = h->Client->Runtime.Evaluate(Context::Background(), {"7"});
  ASSERT_TRUE(eval.ok()) << eval.error().text();
  ASSERT_TRUE(eval->result.value);
  // The value is kept as raw JSON text, so the number 7 compares equal to the string "7".
  EXPECT_EQ(*eval->result.value, "7");
  const auto reqs = s.Requests();
  // Requests 0 to 19 are the posted fulfil answers, so index 20 is the fail answer. Posting has
  // kept the order of the calls.
  EXPECT_EQ(reqs.at(20).method, "Fetch.failRequest");
  EXPECT_EQ(reqs.at(20).params,
            json({{"requestId", "job-x"}, {"errorReason", "BlockedByClient"}}));
  EXPECT_FALSE(h->Close());
  // Nobody waits for a posted answer's reply, but an error known at once, such as a closed
  // connection, is still returned to the caller.
  EXPECT_TRUE(h->Client->Fetch.PostFulfillRequest({"late", 204, {}, ""}));
}

// What serving a page to a tab sends, and the paused request it answers.
TEST(FetchPageTest, ParamsAndRequestPaused) {
  StandIn s;
  // The reply reports a failed navigation in errorText, yet it is an ordinary result and not a
  // protocol error, so Navigate succeeds and hands the text on.
  s.On("Page.navigate", [](const Request&) {
    return Reply::Result({{"frameId", "f1"},
                          {"loaderId", "l1"},
                          {"errorText", "net::ERR_BLOCKED_BY_CLIENT"}})
        .WithEvent("Fetch.requestPaused",
                   {{"requestId", "interception-job-1.0"},
                    {"request",
                     {{"url", "https://x.invalid/"},
                      {"method", "GET"},
                      {"headers", json::object()}}},
                    {"frameId", "f1"},
                    {"resourceType", "Document"}});
  });
  auto h = Open(s);
  ASSERT_TRUE(h);
  const Context ctx = Context::Background();
  // Subscribed before Navigate, since the paused event is sent with that call's reply and would
  // otherwise be missed.
  auto paused = h->Client->Fetch.RequestPaused(ctx);
  ASSERT_TRUE(paused.ok());
  ASSERT_FALSE(h->Client->Fetch.Enable(ctx, {{{"*"}}}));
  auto nav = h->Client->Page.Navigate(ctx, {"https://x.invalid/"});
  ASSERT_TRUE(nav.ok()) << nav.error().text();
  EXPECT_EQ(nav->frameId, "f1");
  EXPECT_EQ(nav->errorText.value_or(""), "net::ERR_BLOCKED_BY_CLIENT");
  base::Signal never;
  ASSERT_TRUE((*paused)->WaitReady(never));
  auto ev = (*paused)->Recv();
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev->requestId, "interception-job-1.0");
  // The url and method sit in a nested request object on the wire. The decoded event offers them
  // directly as its own fields.
  EXPECT_EQ(ev->url, "https://x.invalid/");
  EXPECT_EQ(ev->method, "GET");
  // Answers with the id taken from the event, which ties the response to the paused request. The
  // body goes out exactly as given, as the params check below shows.
  ASSERT_FALSE(h->Client->Fetch.FulfillRequest(
      ctx, {ev->requestId, 200, {{"Content-Type", "text/html"}}, "PGI+"}));
  ASSERT_FALSE(h->Client->Fetch.FailRequest(ctx, {"job-2", "BlockedByClient"}));

  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "Fetch.enable");
  // The extra braces make patterns an array holding one object. With fewer, the JSON library would
  // read the list as a plain object or pair.
  EXPECT_EQ(reqs[0].params, json({{"patterns", {{{"urlPattern", "*"}}}}}));
  EXPECT_EQ(reqs[1].params, json({{"url", "https://x.invalid/"}}));
  EXPECT_EQ(reqs[2].method, "Fetch.fulfillRequest");
  EXPECT_EQ(reqs[2].params,
            json({{"requestId", "interception-job-1.0"},
                  {"responseCode", 200},
                  {"responseHeaders",
                   {{{"name", "Content-Type"}, {"value", "text/html"}}}},
                  {"body", "PGI+"}}));
  EXPECT_EQ(reqs[3].params,
            json({{"requestId", "job-2"}, {"errorReason", "BlockedByClient"}}));
}

}  // namespace
}  // namespace brpclient
