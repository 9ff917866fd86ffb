// What a run's private browser offers anyone else on the machine: nothing
// to connect to. It is reached over its pipe alone, holds no listening
// socket in either engine, another local user finds no DevTools port of
// ours, and it is handed no descriptor of ours but the pipe.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/testing/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr uid_t kNobody = 65534;

// Run by another local user where the test is root (else by this one): the
// ports of every listening TCP socket on the machine, as /proc/net/tcp
// shows them to anyone, that answer DevTools' /json/version.
constexpr char kProbe[] = R"PY(
import socket
ports = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    for line in open(table).readlines()[1:]:
        f = line.split()
        if f[3] == "0A":
            ports.add(int(f[1].rsplit(":", 1)[1], 16))
for port in sorted(ports):
    data = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.sendall(b"GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        # The browser keeps the connection open after its answer.
        while b"webSocketDebuggerUrl" not in data and len(data) < 65536:
            d = s.recv(65536)
            if not d:
                break
            data += d
    except Exception:
        pass
    if b"webSocketDebuggerUrl" in data:
        print(port)
)PY";

std::vector<std::string> asOtherUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  const std::string id = std::to_string(kNobody);
  std::vector<std::string> as = {"/usr/bin/setpriv", "--reuid=" + id,
                                 "--regid=" + id, "--clear-groups"};
  as.insert(as.end(), argv.begin(), argv.end());
  return as;
}

std::vector<int> devToolsPortsSeenByOthers() {
  RunResult r = RunProcess(asOtherUser({"/usr/bin/python3", "-c", kProbe}), {},
                           {}, 0ms, 120s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int> ports;
  std::istringstream in(r.out);
  for (int p; in >> p;) ports.push_back(p);
  return ports;
}

// The port of a listening socket as ListeningSockets gives it.
int portOf(const std::string& hex_address) {
  return std::stoi(hex_address.substr(hex_address.rfind(':') + 1), nullptr, 16);
}

struct EngineCase {
  const char* name;
  Env env;
};
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class PrivateBrowser : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
  }

  std::unique_ptr<Child> Start(const Env& extra = {}) {
    SpawnOptions o;
    o.env = {{"VANTOR_PATH", "/usr/bin/chromium"},
             {"TMPDIR", tmp_.path()},
             {"OXL_BROWSER_WS_URL", ""}};
    for (const auto& [k, v] : GetParam().env) o.env[k] = v;
    for (const auto& [k, v] : extra) o.env[k] = v;
    return std::make_unique<Child>(std::vector<std::string>{EncoderPath()}, o);
  }

  static std::vector<std::string> frames(int n) {
    return MakePNGs("testsrc2=s=320x240:r=30", n, 120s);
  }

  TempDir tmp_{"oxl_private"};
  TempDir work_{"oxl_private_work"};
};

// Mid-run, the browser and its helpers listen nowhere, and of the DevTools
// ports another user can find (a browser of the test's own among them, so
// that the search is seen to work) none is the run's.
TEST_P(PrivateBrowser, NothingToConnectToDuringARun) {
  OwnBrowser control;
  ASSERT_TRUE(control.Started());
  auto enc = Start();
  enc->Feed(frames(150), 33ms);
  ASSERT_TRUE(WaitFor([&] { return enc->OutBytes() > 0; }, 60s))
      << "no output within 60 s";
  const pid_t browser = LaunchedBrowserPid(tmp_.path(), enc->pid());
  ASSERT_GT(browser, 0) << "no launched browser found";
  const std::vector<pid_t> group = GroupProcesses(browser);
  EXPECT_GT(group.size(), 1u);

  const std::vector<std::string> listening = ListeningSockets(group);
  EXPECT_EQ(listening, std::vector<std::string>{});
  const std::vector<int> seen = devToolsPortsSeenByOthers();
  EXPECT_NE(std::find(seen.begin(), seen.end(), control.port()), seen.end())
      << "the search did not find the test's own browser";
  for (const std::string& l : listening) {
    EXPECT_EQ(std::find(seen.begin(), seen.end(), portOf(l)), seen.end())
        << "another user reached the run's browser at " << l;
  }

  RunResult r = enc->Wait(120s);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 10s));
}

// A browser named by VANTOR_PATH may be a wrapper that execs the real one:
// it is given the null device as its standard streams and the pipe as fds
// 3 and 4, and nothing else of the encoder's.
TEST_P(PrivateBrowser, AWrapperGetsTheStandardStreamsAndThePipeAlone) {
  const std::string listing = work_.path() + "/fds";
  const std::string wrapper =
      WriteFile(work_.path() + "/browser",
                "#!/bin/bash\n"
                "for f in /proc/$$/fd/*; do\n"
                "  printf '%s ' \"${f##*/}\"; readlink \"$f\" || echo\n"
                "done > '" +
                    listing +
                    ".tmp'\n"
                    "mv '" +
                    listing + ".tmp' '" + listing +
                    "'\n"
                    "exec /usr/bin/chromium \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  auto enc = Start({{"VANTOR_PATH", wrapper}});
  enc->Feed(frames(5), 0ms);
  RunResult r = enc->Wait(120s);
  EXPECT_FALSE(r.hung);
  ASSERT_EQ(r.status, 0) << r.err;

  // Each "fd target": the glob's own directory is closed by the time it is
  // read, the loop's output is fd 1 while it runs, and bash keeps the script
  // open.
  std::map<int, std::string> given;
  std::istringstream in(ReadFile(listing));
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    const int fd = std::stoi(line.substr(0, blank));
    const std::string target = line.substr(blank + 1);
    if (target.empty() || target == wrapper || fd == 1) continue;
    given[fd] = target;
  }
  EXPECT_EQ(given.size(), 5u) << ReadFile(listing);
  EXPECT_EQ(given[0], "/dev/null");
  EXPECT_EQ(given[2], "/dev/null");
  EXPECT_EQ(given[3].rfind("pipe:", 0), 0u) << given[3];
  EXPECT_EQ(given[4].rfind("pipe:", 0), 0u) << given[4];
  EXPECT_TRUE(NoBrowserLeft(tmp_.path(), 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, PrivateBrowser,
    ::testing::Values(EngineCase{"Recorder", {}},
                      EngineCase{"WebCodecs", {{"OXL_FRAME_RATE", "30"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
