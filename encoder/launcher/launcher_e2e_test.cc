// Launches the installed browser for real.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "encoder/launcher/launcher.h"
#include "encoder/testing/e2e_support.h"
#include "gtest/gtest.h"

namespace encoder {
namespace {

// Serves twice: as the value of VANTOR_PATH in the first pass and as proof that a browser is
// installed at all.
constexpr char kBrowser[] = "/usr/bin/chromium";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Live processes whose command line mentions `needle`.
std::vector<std::string> processesMentioning(const std::string& needle) {
  std::vector<std::string> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // An all-digit entry in /proc is a process ID.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A process that exits between the listing and this read yields an empty string and so cannot
    // match; an unreaped zombie also reads as empty.
    std::string cmdline = ss.str();
    if (cmdline.find(needle) != std::string::npos) {
      // The arguments are separated by NUL bytes, which are replaced only to make the failure
      // message readable.
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      found.push_back(name + ": " + cmdline);
    }
  }
  ::closedir(d);
  return found;
}

// A socket listening on a loopback port of the system's choosing, for the
// check that the listening sockets of a process are seen at all.
int listenOnLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
      ::listen(fd, 1)) {
    return -1;
  }
  return fd;
}

// Launches the browser, checks that it answers over its pipe and listens
// on no port, kills it and checks that nothing of it is left.
void startAndKill() {
  char tmpl[] = "/tmp/launcher_e2e.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string profile = tmp + "/oxl_encoder_vantor_profile";

  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  auto version = launched->browser->Client->Browser.GetVersion(
      base::Context::Background());
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_NE(version->product.find("Chrome/"), std::string::npos)
      << version->product;
  EXPECT_FALSE(processesMentioning(profile).empty());
  const std::vector<pid_t> group =
      e2e::GroupProcesses(launched->process->Pid());
  EXPECT_GT(group.size(), 1u);  // the browser and its helpers
  EXPECT_EQ(e2e::ListeningSockets(group), std::vector<std::string>{});
  EXPECT_FALSE(exists(profile + "/DevToolsActivePort"));

  launched->process->Kill();
  (void)launched->browser->Close();
  std::vector<std::string> left;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    left = processesMentioning(profile);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << left.front();

  std::system(("rm -rf '" + tmp + "'").c_str());
}

TEST(LauncherE2E, ListeningSocketsOfAProcessAreSeen) {
  int fd = listenOnLoopback();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(e2e::ListeningSockets({::getpid()}).size(), 1u);
  ::close(fd);
  EXPECT_EQ(e2e::ListeningSockets({::getpid()}), std::vector<std::string>{});
}

// With VANTOR_PATH given, and without it: Debian's browser must be found
// by the lookup alone.
TEST(LauncherE2E, RealBrowserStartsAndDiesWithKill) {
  struct stat st;
  ASSERT_EQ(::stat(kBrowser, &st), 0) << kBrowser << " is not installed";
  // The cast gives both list elements one type, which the deduction of the list needs.
  for (const char* vantor_path :
       {kBrowser, static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(vantor_path ? "VANTOR_PATH set" : "VANTOR_PATH unset");
    if (vantor_path) {
      ::setenv("VANTOR_PATH", vantor_path, 1);
    } else {
      ::unsetenv("VANTOR_PATH");
    }
    // The lookup's last resort is a bare name, which this check would normally reject.
    EXPECT_EQ(::stat(getVantorExecutablePath().c_str(), &st), 0)
        << getVantorExecutablePath();
    startAndKill();
  }
}

}  // namespace
}  // namespace encoder
