/*
 * Puts a real browser and several relays on loopback for tests: the browser runs in a network
 * namespace of its own, and the relays carry traffic into it, add TLS, admit a single path or
 * delay each connection. The in-process relays share one path: a Listener accepts a client, Relay
 * opens the upstream socket and hands it to Track, and splice moves bytes both ways until both
 * directions end. The constructors that start a program wait until it answers or a time limit
 * passes, and trouble becomes a recorded test failure, not an exception. Programs forked here lead
 * a process group, so killing the group takes their helpers too.
 */
#include "encoder/testing/pool_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;

namespace {

// Address and port are stored in network byte order. Port 0 is meaningful only to bind, where the
// kernel then picks a free port.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

bool connectLoopback(int fd, int port) {
  const sockaddr_in a = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Whether something accepts connections on the loopback port.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connectLoopback(fd, port);
  ::close(fd);
  return ok;
}

// Not write(): a peer that has gone would raise SIGPIPE and end the test.
bool sendAll(int fd, std::string_view data) {
  // send may take only part of the data, so what was taken is dropped from the front and the rest
  // is tried again. After false, an unknown part may already have reached the peer.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One direction of a relay. An end passes on as an end, so that a side may
// still answer after the other has finished sending; an error ends both
// directions.
void pump(int from, int to) {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    if (n < 0 ||
        !sendAll(to, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      // Both sockets are shut down below because the opposite pump may be blocked reading one of
      // them; without that wake-up the join in splice could wait forever.
      break;
    }
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// Relays between two connected sockets until both directions have ended.
// The descriptors stay open: the Listener closes them at its end.
void splice(int a, int b) {
  // One direction gets a thread and the other uses the caller's, so the call returns only when
  // both are done.
  std::thread back([a, b] { pump(b, a); });
  pump(a, b);
  back.join();
}

// Whether the child has ended, without reaping it: until it is reaped its
// pid, and so its process group's id, cannot name another process.
bool ended(pid_t pid) {
  // With WNOHANG, waitid also succeeds while the child still runs and leaves si_pid at 0, hence
  // the zeroed struct. A failing call, as for a pid that is no child of ours, counts as ended, so
  // that polling loops stop.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid != 0;
}

// The last lines of a log, for a failure's message.
std::string tailOf(const std::string& path) {
  std::string s = ReadFile(path);
  // Cut by bytes, not at a line start: of a 5000-byte log, the bytes from offset 3000 on are kept
  // after the dots.
  if (s.size() > 2000) s = "..." + s.substr(s.size() - 2000);
  return s.empty() ? "(nothing logged)" : s;
}

// Runs in the forked child, so only system calls.
bool bringLoopbackUp() {
  // The datagram socket carries no traffic; it is only a handle for the ioctls. It belongs to the
  // namespace current at its creation, so unshare must come first.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  // Three bytes: the two letters and the terminating zero.
  std::memcpy(r.ifr_name, "lo", 3);
  // The present flags are read first so that setting IFF_UP keeps the others as they were.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// Binds to port 0, reads back the port the kernel chose and releases it; 0 means failure. Nothing
// reserves the port after the return, so a caller must be ready to find it taken.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// --- IsolatedBrowser --------------------------------------------------------

IsolatedBrowser::OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

// Forks the browser into a new network namespace, learns over a pipe whether it was executed,
// opens the namespace, and then waits for the DevTools port. The listener exists from the start,
// but Relay turns clients away until inner_port_ is set. Each early return leaves started_ unset.
IsolatedBrowser::IsolatedBrowser(std::vector<std::string> extra_flags)
    : listener_([this](int c) { Relay(c); }) {
  if (dir_.path().empty()) {
    ADD_FAILURE() << "isolated browser: no temporary directory";
    return;
  }
  std::vector<std::string> argv =
      HeadlessBrowserArgv(profile_dir(), extra_flags);
  std::vector<char*> args = ArgvPointers(argv);
  const std::string log = dir_.path() + "/browser.log";
  const int log_fd =
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The child reports the step that failed and its errno here; the pipe
  // closes without a word when the browser has been executed.
  int report[2];
  if (log_fd < 0 || null < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "isolated browser: " << std::strerror(errno);
    if (log_fd >= 0) ::close(log_fd);
    if (null >= 0) ::close(null);
    return;
  }
  enum Step : int { kUnshare = 1, kLoopback, kExec };
  pid_ = ForkGroupLeader();
  if (pid_ == 0) {
    // errno is copied into the message before write can change it. _exit skips the exit handlers
    // and stdio buffers that the child copied from the test process.
    auto fail = [&](int step) {
      const int what[2] = {step, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], what, sizeof what);
      ::_exit(127);
    };
    // A new network namespace starts with its loopback interface down, so it must be brought up
    // before the browser can listen there. The dup2 copies that follow do not inherit O_CLOEXEC,
    // so streams 0 to 2 survive execv while the original descriptors close.
    if (::unshare(CLONE_NEWNET) != 0) fail(kUnshare);
    if (!bringLoopbackUp()) fail(kLoopback);
    ::dup2(null, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(args[0], args.data());
    // Reached only when execv failed, since on success it does not return.
    fail(kExec);
  }
  // Saved at once because the closes below may change errno. The parent must also give up its own
  // write end of the pipe, or the read below would never see the end.
  const int fork_errno = errno;
  ::close(report[1]);
  ::close(log_fd);
  ::close(null);
  if (pid_ < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "isolated browser: fork: " << std::strerror(fork_errno);
    return;
  }
  int what[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], what, sizeof what);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Zero bytes mean that execv closed the pipe, so the browser runs. Otherwise the message holds a
  // step and an errno: {2, EPERM} reports the loopback step as not permitted. A message of another
  // size falls back to step 0, shown as "?".
  if (got != 0) {
    static const char* const kSteps[] = {
        "?", "unshare(CLONE_NEWNET) (is this root, or is it not permitted?)",
        "bringing the namespace's loopback up", "executing /usr/bin/chromium"};
    const int step =
        got == sizeof what && what[0] >= 1 && what[0] <= 3 ? what[0] : 0;
    ADD_FAILURE() << "isolated browser: " << kSteps[step]
                  << " failed: " << std::strerror(what[1]);
    Kill();
    return;
  }
  // Opened while the browser surely runs: a zombie's namespace cannot be.
  netns_.fd = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(),
                     O_RDONLY | O_CLOEXEC);
  struct stat inside {
  }, outside{};
  if (netns_.fd < 0 || ::fstat(netns_.fd, &inside) != 0 ||
      ::stat("/proc/self/ns/net", &outside) != 0) {
    ADD_FAILURE() << "isolated browser: its network namespace cannot be "
                     "opened: "
                  << std::strerror(errno);
    Kill();
    return;
  }
  // Inode and device together identify a namespace; if both match, the browser was not isolated,
  // and a test relying on that would prove nothing.
  if (inside.st_ino == outside.st_ino && inside.st_dev == outside.st_dev) {
    ADD_FAILURE() << "isolated browser: it shares this process's network";
    Kill();
    return;
  }
  int inner = 0;
  WaitFor(
      [&] {
        std::ifstream f(profile_dir() + "/DevToolsActivePort");
        // The file holds the port and then the endpoint's path. Until both can be read the
        // condition is false and the file is opened afresh on the next poll; a browser that has
        // ended stops the wait early.
        return static_cast<bool>(f >> inner >> path_) || ended(pid_);
      },
      30s);
  if (path_.empty() || inner <= 0) {
    path_.clear();
    ADD_FAILURE() << "isolated browser: no DevTools port within 30 s"
                  << (ended(pid_) ? " (it ended)" : "") << "; its log:\n"
                  << tailOf(log);
    Kill();
    return;
  }
  // Set only after netns_.fd is open: Relay checks this port first and uses the descriptor only
  // when the port is positive.
  inner_port_ = inner;
  if (listener_.port() <= 0) {
    ADD_FAILURE() << "isolated browser: the relay has no port";
    Kill();
    return;
  }
  started_ = true;
}

IsolatedBrowser::~IsolatedBrowser() { Kill(); }

std::string IsolatedBrowser::Address() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + path_;
}

void IsolatedBrowser::Kill() {
  // The guard matters for the negated pid: 0 would signal the test's own process group, and -1
  // would become process 1. After the reaping the pid may name another process, so reaped_ makes a
  // later call return at once.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);  // the group it leads: its helpers too
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

// Connects into the namespace: a socket belongs to the namespace of the
// thread that made it, so a short-lived thread enters it to make one.
void IsolatedBrowser::Relay(int client) {
  const int inner = inner_port_.load();
  int u = -1;
  if (inner > 0) {
    // setns changes only the calling thread, so the relay's own thread stays in the outer
    // namespace. The socket keeps the namespace it was made in, which lets the connect below run
    // out here and still reach the browser. The join makes u ready to read.
    std::thread([&] {
      if (::setns(netns_.fd, CLONE_NEWNET) == 0) {
        u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      }
    }).join();
  }
  // Tracked before connecting, so that the listener's end also cuts an upstream connection on
  // which splice is still blocked.
  if (u >= 0) listener_.Track(u);
  if (u < 0 || !connectLoopback(u, inner)) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  splice(client, u);
}

// --- TlsRelay ---------------------------------------------------------------

TlsRelay::TlsRelay(int target_port, std::string cert_name) {
  if (dir_.path().empty()) {
    ADD_FAILURE() << "TLS relay: no temporary directory";
    return;
  }
  if (!MakeCertificates(cert_name)) return;
  const std::string log = dir_.path() + "/socat.log";
  // The free port may be taken before socat binds it: then socat ends, and
  // another port is tried.
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    port_ = FreeLoopbackPort();
    // With fork, socat serves each connection in a process of its own; verify=0 means that it asks
    // the client for no certificate.
    std::vector<std::string> argv = {
        "/usr/bin/socat",
        "OPENSSL-LISTEN:" + std::to_string(port_) +
            ",bind=127.0.0.1,reuseaddr,fork,cert=" + dir_.path() +
            "/server.pem,key=" + dir_.path() + "/server.key,verify=0",
        "TCP:127.0.0.1:" + std::to_string(target_port)};
    std::vector<char*> args = ArgvPointers(argv);
    // Appending keeps the output of earlier attempts, so the failure message can show why each
    // port was given up.
    const int log_fd =
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ForkGroupLeader();  // with the forks it makes for each connection
    if (pid_ == 0) {
      ::dup2(null, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    if (null >= 0) ::close(null);
    if (pid_ < 0) break;
    WaitFor([&] { return ended(pid_) || accepts(port_); }, 10s);
    // A successful connect alone proves little, since another process may hold the port; socat
    // must also still be running.
    if (!ended(pid_) && accepts(port_)) {
      started_ = true;
    } else {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // The child has been reaped, so the destructor must not signal this pid again.
      pid_ = -1;
    }
  }
  if (!started_) {
    port_ = 0;
    ADD_FAILURE() << "TLS relay: socat did not come to listen; its log:\n"
                  << tailOf(log);
  }
}

TlsRelay::~TlsRelay() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // its forks hold the relayed connections
  ::waitpid(pid_, nullptr, 0);
}

std::string TlsRelay::Address(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(port_) + path;
}

bool TlsRelay::MakeCertificates(const std::string& cert_name) {
  const std::string& d = dir_.path();
  // Only a scratch buffer for inet_pton, big enough for either address family; just the return
  // values count.
  in6_addr ip{};
  const bool is_ip = ::inet_pton(AF_INET, cert_name.c_str(), &ip) == 1 ||
                     ::inet_pton(AF_INET6, cert_name.c_str(), &ip) == 1;
  // Configurations of their own, so that the system's openssl.cnf adds
  // nothing.
  WriteFile(d + "/ca.cnf",
            "[req]\n"
            "prompt = no\n"
            "distinguished_name = dn\n"
            "x509_extensions = ext\n"
            "[dn]\n"
            "CN = oxl-encoder test CA\n"
            "[ext]\n"
            "basicConstraints = critical, CA:TRUE\n"
            "keyUsage = critical, keyCertSign, cRLSign\n"
            "subjectKeyIdentifier = hash\n");
  WriteFile(d + "/server.cnf",
            "[req]\n"
            "prompt = no\n"
            "distinguished_name = dn\n"
            "[dn]\n"
            "CN = " +
                cert_name +
                "\n"
                "[ext]\n"
                "basicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = serverAuth\n"
                "subjectAltName = " +
                (is_ip ? "IP:" : "DNS:") + cert_name +
                "\n"
                "authorityKeyIdentifier = keyid\n");
  const std::string openssl = "/usr/bin/openssl";
  // The order matters: a self-signed CA, then the server's key and request, then the CA's
  // signature, which reads the files of the first two. -nodes leaves the keys without a
  // passphrase, so nothing prompts. Setting the lowest bit keeps the serial from being zero: 0
  // becomes 1, and 6 becomes 7.
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-config",
       d + "/ca.cnf", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
      {openssl, "req", "-new", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:P-256", "-nodes", "-config", d + "/server.cnf",
       "-keyout", d + "/server.key", "-out", d + "/server.csr"},
      {openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
       "-CAkey", d + "/ca.key", "-set_serial",
       std::to_string(std::random_device()() | 1u), "-days", "1", "-extfile",
       d + "/server.cnf", "-extensions", "ext", "-out", d + "/server.pem"},
  };
  for (const auto& step : steps) {
    RunResult r = RunProcess(step, {}, {}, 0ms, 30s);
    if (r.status != 0) {
      ADD_FAILURE() << "TLS relay: openssl " << step[1] << " failed ("
                    << r.status << "): " << r.err;
      return false;
    }
  }
  return true;
}

// --- PathOnlyRelay ----------------------------------------------------------

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The path of a request line's target, without its query.
std::string requestPath(const std::string& head) {
  // For "GET /a/b?x=1 HTTP/1.1" the target is "/a/b?x=1" and the result "/a/b". A line without two
  // spaces gives "", as does an empty target.
  const std::string line = head.substr(0, head.find("\r\n"));
  const size_t start = line.find(' ');
  if (start == std::string::npos) return "";
  const size_t end = line.find(' ', start + 1);
  if (end == std::string::npos) return "";
  const std::string target = line.substr(start + 1, end - start - 1);
  return target.substr(0, target.find('?'));
}

}  // namespace

PathOnlyRelay::PathOnlyRelay(int target_port, std::string allowed_path)
    : target_port_(target_port),
      allowed_path_(std::move(allowed_path)),
      listener_([this](int c) { Relay(c); }) {}

std::string PathOnlyRelay::Address() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + allowed_path_;
}

// Gathers the client's first request head, compares its path with the allowed one, and only then
// dials the target; a refused client causes no connection there.
void PathOnlyRelay::Relay(int client) {
  std::string head;
  std::vector<char> buf(4096);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    ssize_t n = ::read(client, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A client that leaves before its head is complete gets no answer and is not counted in
    // refused_.
    if (n <= 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    head.append(buf.data(), static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  // Reads of up to 4096 bytes can carry the buffer past the limit, to 20479 bytes at most, so the
  // head itself is measured: a blank line found at 16380 ends at 16384 and passes, one at 16381
  // does not.
  if (end == std::string::npos || end + 4 > kMaxHead ||
      requestPath(head) != allowed_path_) {
    ++refused_;
    sendAll(client, kNotFound);
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  const int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (u >= 0) listener_.Track(u);
  // All that was read goes on: the head and whatever came after it.
  if (u < 0 || !connectLoopback(u, target_port_) || !sendAll(u, head)) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  splice(client, u);
}

// socat accepts each connection at once, but the shell it starts for it sleeps before dialling the
// target, so the client sees an open connection that stays silent. The port comes from a temporary
// Listener, destroyed before socat starts.
HeldBackRelay::HeldBackRelay(int target_port, int seconds)
    : port_(Listener([](int) {}).port()) {
  SpawnOptions so;
  so.in = Stdin::kClosed;
  socat_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/socat",
                               "TCP-LISTEN:" + std::to_string(port_) +
                                   ",bind=127.0.0.1,reuseaddr,fork",
                               "SYSTEM:sleep " + std::to_string(seconds) +
                                   "; exec socat - TCP\\:127.0.0.1\\:" +
                                   std::to_string(target_port)},
      so);
  started_ = WaitFor(
      [&] {
        // Sends the empty /dev/null one way, so the probe ends by itself; status 0 means that the
        // connect succeeded. Each successful probe is itself a connection that the relay accepts.
        return RunProcess({"/usr/bin/socat", "-u", "OPEN:/dev/null",
                           "TCP:127.0.0.1:" + std::to_string(port_)})
                   .status == 0;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(started_) << "socat did not listen on " << port_;
}

}  // namespace e2e
