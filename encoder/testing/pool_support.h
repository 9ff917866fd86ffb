// Browsers and relays for the tests of an encode spread over several
// browsers: a browser that cannot reach this machine's loopback, so that
// frames can reach it only as DevTools messages; a TLS front, so that it is
// reached by wss://; and a relay that passes only the browser's own socket,
// as a pooled service would.
//
// Every process here is started from the calling thread and gets SIGKILL
// when that thread ends (as with e2e::Child): start them from the test's
// own thread.
#ifndef ENCODER_TESTING_POOL_SUPPORT_H_
#define ENCODER_TESTING_POOL_SUPPORT_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "encoder/testing/e2e_support.h"

namespace e2e {

// A loopback port that was free a moment ago; 0 when none could be had.
int FreeLoopbackPort();

// A headless browser in a network namespace of its own with only its
// loopback up: nothing it runs can connect to this machine's loopback.
// DevTools reaches it through a relay in this process, from a port on this
// machine's loopback into the namespace. The namespace is checked to differ
// from this process's (checked by hand: a fetch of a Listener on this
// machine's loopback fails from it and reaches the Listener from an
// OwnBrowser).
class IsolatedBrowser {
 public:
  explicit IsolatedBrowser(std::vector<std::string> extra_flags = {});
  ~IsolatedBrowser();
  IsolatedBrowser(const IsolatedBrowser&) = delete;
  IsolatedBrowser& operator=(const IsolatedBrowser&) = delete;

  // False, with a test failure added that says why, when the namespace, the
  // browser or the relay could not be set up.
  bool Started() const { return started_; }
  // The relay's port on this machine's loopback.
  int port() const { return listener_.port(); }
  // The browser-level endpoint's path, e.g. /devtools/browser/<id>.
  const std::string& path() const { return path_; }
  // ws://127.0.0.1:<port><path>
  std::string Address() const;
  std::string profile_dir() const { return dir_.path() + "/own"; }

  // SIGKILLs the browser's process group and reaps it; again does nothing.
  // Connections through the relay then end.
  void Kill();

 private:
  void Relay(int client);

  // Closes its descriptor when it goes.
  struct OwnedFd {
    int fd = -1;
    ~OwnedFd();
  };

  TempDir dir_{"oxl_test_isolated"};  // first: removed after the browser
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool started_ = false;
  std::string path_;
  OwnedFd netns_;  // the namespace, in which the relay makes its sockets
  // The browser's port inside; 0 until it is known, and connections that
  // come before are refused.
  std::atomic<int> inner_port_{0};
  Listener listener_;  // last: its relays end before the namespace goes
};

// A TLS front for a loopback port (socat), with a certificate for
// `cert_name` (an IP address, or else a DNS name) signed by a CA of its own
// made for it, valid for a day.
class TlsRelay {
 public:
  TlsRelay(int target_port, std::string cert_name);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // False, with a test failure added that says why, when the certificates
  // could not be made or socat did not come to listen.
  bool Started() const { return started_; }
  int port() const { return port_; }
  // The CA's certificate (PEM), e.g. for SSL_CERT_FILE.
  std::string ca_file() const { return dir_.path() + "/ca.pem"; }
  // wss://127.0.0.1:<port><path>
  std::string Address(const std::string& path) const;

 private:
  bool MakeCertificates(const std::string& cert_name);

  TempDir dir_{"oxl_test_tls"};
  pid_t pid_ = -1;  // leads a process group: socat and its forks
  int port_ = 0;
  bool started_ = false;
};

// A relay for a loopback DevTools port that passes only the requests for
// `allowed_path` (the query aside): any other gets a 404 and is closed, as
// from a pooled service that proxies only the browser's own socket.
class PathOnlyRelay {
 public:
  PathOnlyRelay(int target_port, std::string allowed_path);

  int port() const { return listener_.port(); }
  // ws://127.0.0.1:<port><allowed_path>
  std::string Address() const;
  // How many requests were answered with a 404.
  int refused() const { return refused_.load(); }

 private:
  void Relay(int client);

  const int target_port_;
  const std::string allowed_path_;
  std::atomic<int> refused_{0};
  Listener listener_;  // last: its relays end before the rest goes
};

// A relay from a loopback port to `target_port` that holds each connection
// back `seconds` before passing it on (socat), as a browser that joins a
// pool late.
class HeldBackRelay {
 public:
  HeldBackRelay(int target_port, int seconds);

  // False, with a test failure added, when the relay did not come up.
  bool Started() const { return started_; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<Child> socat_;
};

}  // namespace e2e

#endif  // ENCODER_TESTING_POOL_SUPPORT_H_
