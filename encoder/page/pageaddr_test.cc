/*
 * Checks the address rewrite on plain strings, then on a real headless chromium. The browser test
 * starts chromium in a process group of its own, waits for its port file, opens a hidden tab over
 * the browser's connection and then a second connection to that tab. Over the second it sends a
 * very large argument and receives a binding event. The Chromium object lives in an inner block,
 * so its destructor has run before the test looks for leftover processes.
 */
#include "encoder/page/pageaddr.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace encoder {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(BrowserWSToPageWSTest, ReplacesOnlyThePath) {
  struct Case {
    std::string browser, target, want;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc-1", "T1",
       "ws://127.0.0.1:9222/devtools/page/T1"},
      {"ws://127.0.0.1:9222/devtools/browser/abc?token=x&y=1#frag", "T2",
       "ws://127.0.0.1:9222/devtools/page/T2?token=x&y=1#frag"},
      {"ws://127.0.0.1:9222", "T3", "ws://127.0.0.1:9222/devtools/page/T3"},
      {"ws://user:pw@[::1]:80/x", "T4",
       "ws://user:pw@[::1]:80/devtools/page/T4"},
      {"ws://h/x", "a b?c", "ws://h/devtools/page/a%20b%3Fc"},
  };
  for (const auto& c : cases) {
    auto got = BrowserWSToPageWS(c.browser, c.target);
    ASSERT_TRUE(got.ok()) << c.browser << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BrowserWSToPageWSTest, NotAURL) {
  // A raw space, an IPv6 host without its closing bracket, and a percent sign without two hex
  // digits.
  for (const char* bad :
       {"ws://127.0.0.1:9222/devtools browser", "ws://[::1/x", "%zz"}) {
    auto got = BrowserWSToPageWS(bad, "T");
    EXPECT_FALSE(got.ok()) << bad;
    // The holder function hands on the same parse error, with no words of its own added.
    auto h = NewHolderForPage(base::Context::Background(), bad, "T");
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().text(), got.error().text());
  }
}

// A headless chromium of our own, killed with its whole process group.
class Chromium {
 public:
  Chromium() {
    // Orphaned browser helpers come back to us, so that we can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char tmpl[] = "/tmp/brp-chromium-XXXXXX";
    // mkdtemp fills in the template in place. A fresh profile directory also means that a port
    // file found there was written by this browser.
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> args = {
        "/usr/bin/chromium",
        "--headless=new",
        "--remote-debugging-port=0",
        "--user-data-dir=" + dir_,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
    };
    if (geteuid() == 0) args.push_back("--no-sandbox");
    // The pointers reach into the strings of args, so args must be complete before this loop;
    // execv wants a null at the end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Parent and child both set the group, so it exists whichever of them runs first, and the
      // destructor can signal it.
      setpgid(0, 0);
      freopen("/dev/null", "r", stdin);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and the buffered output that fork copied from the test
      // process.
      _exit(127);
    }
    setpgid(pid_, pid_);
  }

  ~Chromium() {
    if (pid_ > 0) {
      // A negative pid signals the whole group, helpers included.
      kill(-pid_, SIGKILL);
      // Reap the browser and every helper of its group.
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until;) {
        // WNOHANG keeps the loop within its 30 seconds even if some process does not end.
        pid_t r = waitpid(-pid_, nullptr, WNOHANG);
        if (r < 0) break;  // none left
        if (r == 0) std::this_thread::sleep_for(20ms);
      }
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The browser's DevTools address, once it has written its port file.
  std::string WaitForAddress() {
    // 600 tries, 100 ms apart, wait about a minute.
    for (int i = 0; i < 600; ++i) {
      std::ifstream f(dir_ + "/DevToolsActivePort");
      std::string port, path;
      // The port is on the first line and the path on the second; a file still lacking its path is
      // read again on the next try.
      if (std::getline(f, port) && std::getline(f, path) && !path.empty()) {
        return "ws://127.0.0.1:" + port + path;
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  pid_t pgid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(ChromiumTest, HiddenTabWithALargeArgumentAndABinding) {
  // Declared outside the block, since it is needed after the Chromium object is gone.
  pid_t pgid;
  {
    Chromium chromium;
    pgid = chromium.pgid();
    const std::string addr = chromium.WaitForAddress();
    ASSERT_FALSE(addr.empty()) << "chromium wrote no DevToolsActivePort";
    auto ctx = base::Context::Background();

    auto browser = brpclient::NewHolder(ctx, addr);
    ASSERT_TRUE(browser.ok()) << browser.error().text();
    auto target = (*browser)->CreateHiddenTarget(ctx, "about:blank");
    ASSERT_TRUE(target.ok()) << target.error().text();
    ASSERT_FALSE(target->targetId.empty());

    auto tab = NewHolderForPage(ctx, addr, target->targetId);
    ASSERT_TRUE(tab.ok()) << tab.error().text();
    auto& rt = (*tab)->Client->Runtime;
    ASSERT_FALSE(rt.Enable(ctx));

    auto win = rt.Evaluate(ctx, {"window", false});
    ASSERT_TRUE(win.ok()) << win.error().text();
    ASSERT_TRUE(win->result.objectId);

    // 20 MB of base64 text must arrive whole.
    auto big = std::make_shared<std::string>(20 << 20, 'A');
    // 20 << 20 is 20,971,520 characters. The last index divisible by 7 is 20,971,517, which gets
    // 'v', so the page should answer 20971520:AAvA= for this text.
    for (size_t i = 0; i < big->size(); i += 7) (*big)[i] = 'a' + i % 26;
    big->back() = '=';
    brpclient::runtime::CallFunctionOnArgs call;
    call.functionDeclaration =
        "function(s) { return s.length + ':' + s.slice(-5); }";
    call.objectId = win->result.objectId;
    call.arguments.push_back(
        {brpclient::RawJSONWriter{big->size() + 2, [big](std::string& out) {
                                    // The argument is written as raw JSON, so it brings its own
                                    // quotes; they are the 2 added to the size.
                                    out.push_back('"');
                                    out.append(*big);
                                    out.push_back('"');
                                  }}});
    call.returnByValue = true;
    auto r = rt.CallFunctionOn(ctx, call);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_FALSE(r->exceptionDetails);
    EXPECT_EQ(r->result.value.value_or(""),
              "\"" + std::to_string(big->size()) + ":" +
                  big->substr(big->size() - 5) + "\"");

    // A binding call comes back as an event.
    auto sub = rt.BindingCalled(ctx);
    // Subscribed before the binding exists, so its first call cannot come too early to be heard.
    ASSERT_TRUE(sub.ok()) << sub.error().text();
    ASSERT_FALSE(rt.AddBinding(ctx, {"sendWebMChunk"}));
    auto fire = rt.Evaluate(ctx, {"sendWebMChunk('{\"done\":true}')", false});
    ASSERT_TRUE(fire.ok()) << fire.error().text();
    auto ev = (*sub)->Recv();
    ASSERT_TRUE(ev.ok()) << ev.error().text();
    EXPECT_EQ(ev->name, "sendWebMChunk");
    EXPECT_EQ(ev->payload, "{\"done\":true}");

    // The tab's connection first: closing the target makes the browser drop
    // it, and on a busy machine that may come before our own close.
    EXPECT_FALSE((*tab)->Close());
    auto closed =
        (*browser)->Client->Target.CloseTarget(ctx, {target->targetId});
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    EXPECT_FALSE((*browser)->Close());
  }
  // Signal 0 only probes: kill fails once the group has no process left.
  EXPECT_EQ(kill(-pgid, 0), -1) << "chromium processes left behind";
}

}  // namespace
}  // namespace encoder
