// End-to-end runs of the built oxl-encoder with the real browser, checking
// the output with ffprobe and ffmpeg.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "encoder/encode_webm.h"
#include "encoder/launcher.h"
#include "encoder/png_split.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

std::string EncoderPath() {
  const char* dir = std::getenv("OXL_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/oxl-encoder";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv with the current environment changed by `env` (an empty value
// removes the variable), writing `inputs` to its standard input one after
// another with `pace` between them.
RunResult RunProcess(const std::vector<std::string>& argv, const Env& env,
              const std::vector<std::string>& inputs,
              std::chrono::milliseconds pace = 0ms) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string key(kv.substr(0, kv.find('=')));
    if (!env.count(key)) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) ||
      ::pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  std::thread writer([&] {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (i > 0 && pace > 0ms) std::this_thread::sleep_for(pace);
      if (!WriteAll(in[1], inputs[i])) break;
    }
    ::close(in[1]);
  });
  std::thread err_reader([&] { r.err = ReadAll(err[0]); });
  r.out = ReadAll(out[0]);
  err_reader.join();
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The images of a PNG stream, cut at the end of each IEND chunk.
std::vector<std::string> SplitPNGs(const std::string& stream) {
  std::vector<std::string> images;
  size_t start = 0, pos = 8;
  while (pos + 12 <= stream.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + pos);
    const size_t len = size_t{p[0]} << 24 | size_t{p[1]} << 16 |
                       size_t{p[2]} << 8 | size_t{p[3]};
    const bool iend = stream.compare(pos + 4, 4, "IEND") == 0;
    pos += 12 + len;
    if (iend) {
      images.push_back(stream.substr(start, pos - start));
      start = pos;
      pos += 8;
    }
  }
  return images;
}

// Large noisy frames take the recorder a while to encode; with solid small
// frames a recorder stopped too early would still get the last one most
// times.
constexpr char kBusy1280x720[] = ":s=1280x720,noise=alls=30:allf=t";

// `frames` PNG images of an ffmpeg lavfi source, e.g. "color=c=red:s=320x240".
std::vector<std::string> MakePNGs(const std::string& source, int frames) {
  RunResult r = RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                     source, "-frames:v", std::to_string(frames),
                     "-f", "image2pipe", "-c:v", "png", "-"},
                    {}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> images = SplitPNGs(r.out);
  EXPECT_EQ(images.size(), static_cast<size_t>(frames)) << source;
  return images;
}

// A directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/oxl_e2e_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { RunProcess({"/bin/rm", "-rf", path_}, {}, {}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string WriteFile(const std::string& dir, const std::string& name,
                      const std::string& data) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

std::string Probe(const std::string& file) {
  RunResult r = RunProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                     "stream=codec_type,codec_name,width,height", "-of",
                     "csv=p=0", file},
                    {}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Decodes every frame, as recorded, to a 4x4 RGB thumbnail and returns each
// frame's mean colour.
std::vector<std::array<double, 3>> FrameColours(const std::string& file) {
  RunResult r = RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", file,
                     "-fps_mode", "passthrough", "-vf", "scale=4:4", "-f",
                     "rawvideo", "-pix_fmt", "rgb24", "-"},
                    {}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size() % 48, 0u);
  std::vector<std::array<double, 3>> colours;
  for (size_t f = 0; f + 48 <= r.out.size(); f += 48) {
    std::array<double, 3> c{};
    for (size_t i = 0; i < 48; ++i) {
      c[i % 3] += static_cast<uint8_t>(r.out[f + i]) / 16.0;
    }
    colours.push_back(c);
  }
  return colours;
}

struct NamedColour {
  const char* name;
  std::array<double, 3> rgb;
};
const NamedColour kPalette[] = {
    {"red", {255, 0, 0}},     {"lime", {0, 255, 0}}, {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}}, {"white", {255, 255, 255}},
};

std::string Nearest(const std::array<double, 3>& c) {
  const char* best = "";
  double best_d = 1e18;
  for (const auto& p : kPalette) {
    double d = 0;
    for (int i = 0; i < 3; ++i) d += (c[i] - p.rgb[i]) * (c[i] - p.rgb[i]);
    if (d < best_d) {
      best_d = d;
      best = p.name;
    }
  }
  return best;
}

// One letter per frame, for failure messages.
std::string Letters(const std::vector<std::array<double, 3>>& colours) {
  std::string s;
  for (const auto& c : colours) s += Nearest(c)[0];
  return s;
}

// The colours of the frames with runs of one colour collapsed.
std::vector<std::string> ColourRuns(
    const std::vector<std::array<double, 3>>& colours) {
  std::vector<std::string> runs;
  for (const auto& c : colours) {
    std::string n = Nearest(c);
    if (runs.empty() || runs.back() != n) runs.push_back(n);
  }
  return runs;
}

// Processes whose command line mentions both texts.
std::vector<pid_t> ProcessesWith(const std::string& a, const std::string& b) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline",
                    std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find(a) != std::string::npos && cmd.find(b) != std::string::npos)
      pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// A private browser's processes may take a moment to go after the kill.
bool NoBrowserLeft(const std::string& tmpdir) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!ProcessesWith("oxl_encoder_vantor_profile", tmpdir).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class EncoderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(EncoderPath().c_str(), X_OK), 0)
        << EncoderPath() << " is not built";
  }
  // Runs the encoder with its own TMPDIR and a launched browser unless
  // `extra` says otherwise; writes the output to out.webm.
  RunResult Encode(const std::vector<std::string>& images,
                   std::chrono::milliseconds pace = 0ms, Env extra = {}) {
    Env env = {{"VANTOR_PATH", "/usr/bin/chromium"},
               {"TMPDIR", tmp_.path()},
               {"OXL_BROWSER_WS_URL", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    RunResult r = RunProcess({EncoderPath()}, env, images, pace);
    out_file_ = WriteFile(work_.path(), "out.webm", r.out);
    return r;
  }
  const std::string& Output() const { return out_file_; }
  void ExpectDecodesCleanly() {
    RunResult r = RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", out_file_,
                       "-f", "null", "-"},
                      {}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }

  TempDir tmp_;   // the encoder's TMPDIR
  TempDir work_;  // the test's own files
  std::string out_file_;
};

TEST_F(EncoderE2E, EncodesOneVP9TrackOfTheFirstFramesSize) {
  auto images = MakePNGs("color=c=red:s=320x240", 15);
  auto blue = MakePNGs("color=c=blue:s=640x480", 15);
  images.insert(images.end(), blue.begin(), blue.end());
  RunResult r = Encode(images);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(Output()), "vp9,video,320,240\n");
  ExpectDecodesCleanly();
  // The larger frames are scaled into the first frame's canvas.
  auto colours = FrameColours(Output());
  ASSERT_FALSE(colours.empty());
  EXPECT_EQ(Nearest(colours.front()), "red");
  EXPECT_EQ(Nearest(colours.back()), "blue");
  EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
}

// The recorder must not stop before the last painted frame has been taken:
// every frame fed at a steady rate comes out, in order.
TEST_F(EncoderE2E, PacedColoursComeOutInOrderWithEveryFrame) {
  const char* colours[] = {"red", "lime", "blue", "yellow"};
  std::vector<std::string> images;
  for (const char* c : colours) {
    auto part = MakePNGs(std::string("color=c=") + c + kBusy1280x720, 6);
    images.insert(images.end(), part.begin(), part.end());
  }
  RunResult r = Encode(images, 33ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(Output()), "vp9,video,1280,720\n");
  ExpectDecodesCleanly();
  auto frames = FrameColours(Output());
  EXPECT_EQ(frames.size(), images.size()) << Letters(frames);
  EXPECT_EQ(ColourRuns(frames),
            (std::vector<std::string>{"red", "lime", "blue", "yellow"}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Nearest(frames.back()), "yellow");
}

TEST_F(EncoderE2E, InputWithoutImagesGivesNothing) {
  const std::vector<std::vector<std::string>> inputs = {
      {},
      {"not a png at all"},
      // A signature followed by a chunk that is not IHDR, and one cut short.
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIDAT", 16) +
           std::string(17, 'x'),
       std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    RunResult r = Encode(in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(NoBrowserLeft(tmp_.path()));
  }
}

// The pipeline in this process with a launched browser: frames fed at a
// steady rate all come out, the last one too, and in order. Without waiting
// for the last requested frame before stopping, the recorder loses it.
TEST(RecorderWithBrowserTest, EveryPacedFrameIsRecorded) {
  TempDir tmp, work;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ::setenv("VANTOR_PATH", "/usr/bin/chromium", 1);
  auto launched = encoder::launchPrivateHeadlessVantor();
  if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(launched.ok()) << launched.error().text();
  auto kill = [&] { launched->process->Kill(); };
  std::unique_ptr<void, std::function<void(void*)>> killer(&launched,
      [&](void*) { kill(); });

  const base::Context ctx = base::Context::Background();
  auto browser = brpclient::NewHolder(ctx, launched->address);
  ASSERT_TRUE(browser.ok()) << browser.error().text();
  base::Queue<encoder::FrameRecord> frames(encoder::kFrameQueueCapacity);
  auto enc = encoder::EncodeWebM(ctx, *browser, launched->address, frames);
  ASSERT_TRUE(enc.ok()) << enc.error().text();

  std::vector<std::string> images;
  for (const char* c : {"blue", "white", "red"}) {
    auto part = MakePNGs(std::string("color=c=") + c + kBusy1280x720, 10);
    images.insert(images.end(), part.begin(), part.end());
  }
  std::thread feeder([&] {
    for (const std::string& img : images) {
      auto owner = std::make_shared<std::string>(img);
      encoder::FrameRecord f;
      f.data = encoder::ByteView(
          owner, reinterpret_cast<const uint8_t*>(owner->data()), owner->size());
      f.metadata.deviceWidth = 1280;
      f.metadata.deviceHeight = 720;
      frames.Put(std::move(f));
      std::this_thread::sleep_for(33ms);
    }
    frames.Close();
  });
  std::string webm;
  while (auto c = enc->chunks.Take()) webm += *c;
  feeder.join();
  enc->recorder.join();
  (*browser)->Close();

  const std::string file = WriteFile(work.path(), "out.webm", webm);
  EXPECT_EQ(Probe(file), "vp9,video,1280,720\n");
  auto colours = FrameColours(file);
  EXPECT_EQ(colours.size(), images.size()) << Letters(colours);
  EXPECT_EQ(ColourRuns(colours),
            (std::vector<std::string>{"blue", "white", "red"}));
}

// --- Attached mode ---------------------------------------------------------

// Decodes the WebSocket frames of one direction of a connection and hands
// each complete text message on. The proxy strips the extension offer, so
// nothing is compressed.
class FrameDecoder {
 public:
  template <class F>
  void Feed(const char* data, size_t n, F&& on_message) {
    buf_.append(data, n);
    for (;;) {
      if (buf_.size() < 2) return;
      const auto* p = reinterpret_cast<const uint8_t*>(buf_.data());
      const bool fin = p[0] & 0x80;
      const int opcode = p[0] & 0x0f;
      const bool masked = p[1] & 0x80;
      size_t len = p[1] & 0x7f, hdr = 2;
      if (len == 126) {
        if (buf_.size() < 4) return;
        len = size_t{p[2]} << 8 | p[3];
        hdr = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        hdr = 10;
      }
      const size_t mask_at = hdr;
      if (masked) hdr += 4;
      if (buf_.size() < hdr + len) return;
      std::string payload = buf_.substr(hdr, len);
      if (masked) {
        for (size_t i = 0; i < len; ++i) payload[i] ^= buf_[mask_at + i % 4];
      }
      buf_.erase(0, hdr + len);
      if (opcode >= 8) continue;  // control frames
      if (opcode != 0) msg_.clear();
      msg_ += payload;
      if (fin) on_message(msg_);
    }
  }

 private:
  std::string buf_, msg_;
};

// A loopback proxy between the encoder and the browser that watches which
// targets are created and closed.
class RecordingProxy {
 public:
  explicit RecordingProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::set<std::string> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::set<std::string> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      relays_.emplace_back([this, c, u] { Relay(c, u); });
    }
  }

  // Forwards the handshake without the extension offer, then both ways.
  void Relay(int c, int u) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos &&
           ::read(c, &ch, 1) == 1) {
      head += ch;
    }
    std::istringstream lines(head);
    std::string line, forwarded, path;
    while (std::getline(lines, line)) {
      if (path.empty()) {
        std::istringstream(line) >> path >> path;
        std::lock_guard lock(mu_);
        paths_.push_back(path);
      }
      std::string lower = line;
      for (char& x : lower) x = static_cast<char>(std::tolower(x));
      if (lower.rfind("sec-websocket-extensions:", 0) == 0) continue;
      forwarded += line + "\n";
    }
    WriteAll(u, forwarded);
    // The answer's head is passed on as it is; frames follow it.
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos &&
           ::read(u, &ch, 1) == 1) {
      answer += ch;
    }
    WriteAll(c, answer);
    std::set<int64_t> create_ids;  // request ids are per connection
    std::thread back([&] { Pump(u, c, false, create_ids); });
    Pump(c, u, true, create_ids);
    back.join();
  }

  void Pump(int from, int to, bool from_client, std::set<int64_t>& create_ids) {
    FrameDecoder dec;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      dec.Feed(buf, static_cast<size_t>(n), [&](const std::string& m) {
        Observe(m, from_client, create_ids);
      });
      if (!WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void Observe(const std::string& m, bool from_client,
               std::set<int64_t>& create_ids) {
    if (m.size() > (1 << 16)) return;  // frames, not target calls
    auto j = nlohmann::json::parse(m, nullptr, false);
    if (!j.is_object() || !j.contains("id")) return;
    const int64_t id = j["id"].get<int64_t>();
    std::lock_guard lock(mu_);
    if (from_client) {
      const std::string method = j.value("method", "");
      if (method == "Target.createTarget") create_ids.insert(id);
      if (method == "Target.closeTarget")
        closed_.insert(j["params"].value("targetId", ""));
    } else if (create_ids.count(id) && j.contains("result")) {
      created_.insert(j["result"].value("targetId", ""));
    }
  }

  int upstream_port_;
  int listen_fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::set<std::string> created_, closed_;
  std::vector<std::string> paths_;
};

// A browser that the test starts and stops itself.
class OwnBrowser {
 public:
  OwnBrowser() {
    std::vector<std::string> argv = {
        "/usr/bin/chromium",
        "--headless=new",
        "--remote-debugging-port=0",
        "--user-data-dir=" + dir_.path() + "/attached_profile",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
    };
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(s.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    const std::string port_file = dir_.path() + "/attached_profile/DevToolsActivePort";
    for (int i = 0; i < 300 && path_.empty(); ++i) {
      std::ifstream f(port_file);
      std::string path;
      if (f >> port_ >> path) path_ = path;
      else std::this_thread::sleep_for(100ms);
    }
  }
  ~OwnBrowser() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return !path_.empty(); }
  bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }

  // One call on the browser-level endpoint; the reply's JSON.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params) {
    namespace beast = boost::beast;
    namespace asio = boost::asio;
    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    asio::ip::tcp::resolver resolver(ioc);
    asio::connect(ws.next_layer(),
                  resolver.resolve("127.0.0.1", std::to_string(port_)));
    ws.handshake("127.0.0.1:" + std::to_string(port_), path_);
    ws.text(true);
    const std::string req =
        nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump();
    ws.write(asio::buffer(req));
    for (;;) {
      beast::flat_buffer b;
      ws.read(b);
      auto j = nlohmann::json::parse(beast::buffers_to_string(b.data()));
      if (j.value("id", 0) == 1) return j;
    }
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string path_;
};

TEST_F(EncoderE2E, AttachedBrowserIsLeftRunningWithItsTabsClosed) {
  OwnBrowser browser;
  ASSERT_TRUE(browser.Started());
  RecordingProxy proxy(browser.port());
  const std::string addr =
      "ws://127.0.0.1:" + std::to_string(proxy.port()) + browser.path();

  RunResult r = Encode(MakePNGs("color=c=lime:s=320x240", 20), 0ms,
                       {{"OXL_BROWSER_WS_URL", addr}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Probe(Output()), "vp9,video,320,240\n");
  ExpectDecodesCleanly();

  // No browser of its own, and ours still runs.
  EXPECT_TRUE(ProcessesWith("oxl_encoder_vantor_profile", tmp_.path()).empty());
  EXPECT_TRUE(browser.Running());

  // Hidden targets are not listed by Target.getTargets: follow them through
  // the traffic instead.
  const std::set<std::string> created = proxy.Created();
  ASSERT_EQ(created.size(), 1u);
  const std::string id = *created.begin();
  EXPECT_TRUE(proxy.Closed().count(id)) << id;
  bool tab_connected = false;
  for (const auto& p : proxy.Paths()) {
    tab_connected |= p == "/devtools/page/" + id;
  }
  EXPECT_TRUE(tab_connected);
  nlohmann::json info = browser.Call("Target.getTargetInfo", {{"targetId", id}});
  EXPECT_TRUE(info.contains("error")) << info.dump();
}

}  // namespace
