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

#include "encoder/launcher/launcher.h"
#include "gtest/gtest.h"

namespace encoder {
namespace {

// Serves twice: as the value of VANTOR_PATH in the first pass and as proof that a browser is
// installed at all.
constexpr char kBrowser[] = "/usr/bin/chromium";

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

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Launches the browser, checks its address and port, kills it and checks that
// nothing of it is left.
void startAndKill() {
  // A new temporary directory leaves the first profile free and makes its path unique, so a search
  // for it finds only this run's processes.
  char tmpl[] = "/tmp/launcher_e2e.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string profile = tmp + "/oxl_encoder_vantor_profile";

  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  const std::string& address = launched->address;
  const std::string prefix = "ws://127.0.0.1:";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  size_t slash = address.find('/', prefix.size());
  ASSERT_NE(slash, std::string::npos) << address;
  int port =
      std::atoi(address.substr(prefix.size(), slash - prefix.size()).c_str());
  EXPECT_GT(port, 0) << address;
  EXPECT_EQ(address.substr(slash).rfind("/devtools/browser/", 0), 0u)
      << address;
  EXPECT_TRUE(portAccepts(port)) << address;
  // Shows that the search does find the running browser; without this, the empty result expected
  // after Kill() would prove nothing.
  EXPECT_FALSE(processesMentioning(profile).empty());

  launched->process->Kill();
  std::vector<std::string> left;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Kill() signals the whole group but waits only for the browser itself, so helpers may take a
  // moment longer to vanish.
  do {
    left = processesMentioning(profile);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  // The streamed message is evaluated only on failure, when `left` has a first element.
  EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << left.front();

  std::system(("rm -rf '" + tmp + "'").c_str());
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
