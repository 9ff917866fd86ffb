// Helpers for tests that run the built oxl-encoder, ffmpeg and the real
// browser as processes: starting programs with a changed environment and fed
// standard input, scratch directories, test frames, finding a run's leftover
// browser processes, a browser the test owns and a recording proxy in front
// of it. Shared so that the end-to-end and the fault tests drive the
// encoder the same way.
#ifndef ENCODER_TESTING_E2E_SUPPORT_H_
#define ENCODER_TESTING_E2E_SUPPORT_H_

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Not encoder::testing: inside it, a plain `testing::` would no longer name
// GoogleTest.
namespace e2e {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;  // an empty value unsets

// The directory a launched browser's profile gets under TMPDIR; launches
// that run side by side take "<name>-2", "<name>-3" and so on.
inline constexpr char kProfileName[] = "oxl_encoder_vantor_profile";

// The built encoder: $OXL_BUILD_DIR/oxl-encoder, or ./oxl-encoder.
std::string EncoderPath();

// This process's environment changed by `env`, as "NAME=value" for execve.
std::vector<std::string> EnvironmentWith(const Env& env);

bool WriteAll(int fd, std::string_view data);
// Reads fd to its end, or until `limit` bytes, counting them in `seen`.
std::string ReadAll(int fd, size_t limit = SIZE_MAX,
                    std::atomic<size_t>* seen = nullptr);
// The file's bytes as far as they could be read; "" when it cannot be opened.
std::string ReadFile(const std::string& path);
// Returns `path`.
std::string WriteFile(const std::string& path, const std::string& data);

// Polls `cond` until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit);

// A directory under /tmp removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "oxl_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- Processes -------------------------------------------------------------

enum class Stdin { kPipe, kClosed, kFile };

struct SpawnOptions {
  Env env;  // changes to this process's environment
  Stdin in = Stdin::kPipe;
  std::string in_path;          // for kFile
  size_t out_limit = SIZE_MAX;  // stdout is closed after this many bytes
  std::string out_path;         // stdout goes to this file instead of a pipe
  bool out_append = false;      // opened with O_APPEND, as `>>` opens it
  // The pipes' file descriptions as a parent may hand them over: with
  // O_NONBLOCK set on the program's ends.
  bool in_nonblocking = false;
  bool out_nonblocking = false;
  // A slow reader: stdout is read `out_step` bytes at a time, `out_pace`
  // apart.
  size_t out_step = 65536;
  std::chrono::milliseconds out_pace{0};
  // A reader that takes nothing for this long first.
  std::chrono::milliseconds out_delay{0};
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool hung = false;
  std::chrono::milliseconds elapsed{0};
  std::string out, err;
};

// A wait without a deadline.
inline constexpr std::chrono::milliseconds kNoLimit =
    std::chrono::milliseconds::max();

// A started program with its standard streams on pipes. Start it from the
// test's own thread: it gets SIGKILL when the thread that forked it ends, so
// that a failed test never leaves it (and with it a browser) behind.
class Child {
 public:
  Child(std::vector<std::string> argv, const SpawnOptions& o);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  size_t OutBytes() const { return out_bytes_.load(); }

  // Writes `inputs` to standard input, `pace` apart, then closes it. Stops
  // when the program no longer reads.
  void Feed(std::vector<std::string> inputs, std::chrono::milliseconds pace);
  // The same, but standard input is closed only by CloseInput(), as by a
  // source that keeps it open; CloseInput() also stops the writing of what
  // is left, as a source that is cut off.
  void FeedAndHold(std::vector<std::string> inputs,
                   std::chrono::milliseconds pace);
  void CloseInput() { cut_ = true; }
  // The images written whole so far.
  size_t Fed() const { return fed_.load(); }

  // Waits for the program to end; past `limit` it is killed, with the
  // process groups of browsers it launched, and counted as hung.
  RunResult Wait(std::chrono::milliseconds limit);

 private:
  void feedThen(std::vector<std::string> inputs, std::chrono::milliseconds pace,
                bool hold);

  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  Clock::time_point start_;
  std::atomic<bool> stop_feeding_{false};
  std::atomic<bool> cut_{false};
  std::atomic<size_t> fed_{0};
  std::atomic<size_t> out_bytes_{0};
  std::thread feeder_, out_reader_, err_reader_;
  RunResult result_;
};

// Runs argv to its end with the environment changed by `env`, writing
// `inputs` to its standard input one after another with `pace` between them.
RunResult RunProcess(
    std::vector<std::string> argv, const Env& env = {},
    std::vector<std::string> inputs = {},
    std::chrono::milliseconds pace = std::chrono::milliseconds(0),
    std::chrono::milliseconds limit = kNoLimit);

// The state letter of /proc/<pid>/stat and the parent pid; nullopt when the
// process is gone.
struct ProcStat {
  char state;
  pid_t ppid;
};
std::optional<ProcStat> StatOf(pid_t pid);

// Live (not zombie) processes whose command line names a private profile
// directory under `tmpdir`: the first or a numbered one ("<name>-2", ...).
std::vector<pid_t> BrowserProcesses(const std::string& tmpdir);

// The browser the encoder `parent` launched with its profile under
// `tmpdir`: its direct child; 0 when there is none.
pid_t LaunchedBrowserPid(const std::string& tmpdir, pid_t parent);

// The renderer processes (--type=renderer) among the live processes whose
// command line names `profile_dir`: killing or stopping them crashes or
// freezes the pages, while the browser itself lives on.
std::vector<pid_t> RendererProcesses(const std::string& profile_dir);

// The live processes of the process group `leader` leads: a launched
// browser and its helpers.
std::vector<pid_t> GroupProcesses(pid_t leader);

// The listening TCP sockets (IPv4 and IPv6) that any of `pids` holds, each
// as "<address>:<port>" in /proc/net/tcp's hexadecimal; read from each
// process's own network namespace.
std::vector<std::string> ListeningSockets(const std::vector<pid_t>& pids);

// Killed browser helpers take a moment to go: waits up to `limit` for
// BrowserProcesses(tmpdir) to be empty.
bool NoBrowserLeft(const std::string& tmpdir, std::chrono::milliseconds limit);

// --- Media -----------------------------------------------------------------

// The images of a PNG stream, cut after each IEND chunk.
std::vector<std::string> SplitPNGs(const std::string& stream);

// `frames` PNG images of an ffmpeg lavfi source, e.g. "color=c=red:s=320x240".
std::vector<std::string> MakePNGs(const std::string& source, int frames,
                                  std::chrono::milliseconds limit = kNoLimit);

using RGB = std::array<double, 3>;

// Decodes every frame of `file` as it was recorded (no frame rate guessed,
// times kept to the millisecond) to a 4x4 RGB thumbnail: each frame's mean
// colour, in order. ffmpeg's standard error goes to `err` when given.
std::vector<RGB> FrameColours(const std::string& file,
                              std::string* err = nullptr);

// The index of the colour of `palette` nearest to `rgb`.
size_t NearestColour(const RGB& rgb, const std::vector<RGB>& palette);

// Runs of ten RGBA frames of 320x240, `runs` of them: red at alpha 64
// (255, 0, 0, 64), then opaque blue, and so on; with the colour each frame
// must decode as.
struct TransparentMix {
  std::vector<std::string> images;
  std::vector<std::array<int, 4>> pixels;
};
TransparentMix MakeTransparentMix(int runs);

// --- Browsers --------------------------------------------------------------

// `v` as execv takes it, ending in a null pointer; `v` must outlive it.
std::vector<char*> ArgvPointers(std::vector<std::string>& v);

// fork(), with the child leading a process group of its own (so that its
// helpers can be killed with it) and killed when this process dies.
pid_t ForkGroupLeader();

// The command line of a headless browser that a test starts itself, on a
// port of its choosing (read from the profile's DevToolsActivePort).
std::vector<std::string> HeadlessBrowserArgv(
    const std::string& profile_dir,
    const std::vector<std::string>& extra_flags);

// A headless browser that the test starts and kills itself, with a profile
// outside every encoder's temporary directory. It leads a process group of
// its own, so that its helpers go with it.
class OwnBrowser {
 public:
  explicit OwnBrowser(std::vector<std::string> extra_flags = {});
  ~OwnBrowser();
  OwnBrowser(const OwnBrowser&) = delete;
  OwnBrowser& operator=(const OwnBrowser&) = delete;

  bool Started() const { return !path_.empty(); }
  bool Running() const;
  int port() const { return port_; }
  // The browser-level endpoint's path, e.g. /devtools/browser/<id>.
  const std::string& path() const { return path_; }
  // Its profile directory, which its processes name on their command line.
  std::string profile_dir() const { return dir_.path() + "/own"; }

  // One call on the browser-level endpoint; the reply's JSON.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params);
  // The value of a JavaScript expression in the browser's page, its promise
  // awaited; {"error": why} when it throws or cannot be run.
  nlohmann::json Evaluate(const std::string& expression);

 private:
  nlohmann::json CallOn(const std::string& endpoint, const std::string& method,
                        const nlohmann::json& params);

  TempDir dir_{"oxl_test_browser"};
  pid_t pid_ = -1;
  int port_ = 0;
  std::string path_;
};

// The centre pixel of a frame as a <video> shows it, in RGBA: drawn on a
// clear canvas, and drawn over opaque lime (0, 255, 0).
struct ShownPixel {
  std::array<int, 4> clear, over;
};

// What the browser's <video> makes of a file.
struct VideoInBrowser {
  std::string error;     // why it could not load, seek or play it to its end
  double duration = -1;  // in seconds; -1 when unknown, as for a live stream
  int width = 0, height = 0;
  std::vector<std::pair<double, double>> seekable;  // ends of -1: unknown
  std::vector<ShownPixel> at;                       // after each seek asked for
  std::vector<ShownPixel> played;  // each frame shown, playing from the start
};

// Whether each of R, G, B and A of `got` is within `tolerance` of `want`.
using RGBA = std::array<int, 4>;
bool NearRGBA(const RGBA& got, const RGBA& want, int tolerance);

// The frame of a transparent mix that a shown pixel is: 'r' for the red at
// alpha 64 (over lime, (64, 191, 0)), 'b' for opaque blue, '?' for neither,
// each channel within `tolerance`.
char MixLetter(const ShownPixel& p, int tolerance);
// One MixLetter for each of `samples`.
std::string MixLetters(const std::vector<ShownPixel>& samples, int tolerance);
// Expects the playback of a transparent mix: every frame shown is red at
// alpha 64 or opaque blue (within 4), the first red, and blue comes. Frames
// a busy machine shows late may be skipped, so only that order is checked.
void ExpectPlaysTheMix(const VideoInBrowser& v);

// Loads `file` into a <video> in `browser`'s page, seeks to each of `seeks`
// (in seconds), sampling once the frame shown starts less than
// `frame_seconds` before it, and then plays it from the start to its end.
VideoInBrowser WatchInBrowser(OwnBrowser& browser, const std::string& file,
                              const std::vector<double>& seeks,
                              double frame_seconds);

// A loopback listener on a free port; `serve` runs on a task of its own for
// each accepted connection.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Connections of `serve` that dial out are shut down with the listener.
  void Track(int fd);

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> tasks_;
};

// Relays loopback connections to a browser's port without the compression
// offer, so that the traffic can be read, and records the path of each
// opening handshake (a tab connection's names its target), the targets
// that are created and that the client asks to close, and the segments
// handed to the page. Hidden targets are not
// listed by the browser, so this is how a test follows them. With
// `each_way`, every chunk is passed on that long after it came, as over a
// link that far away.
class RecordingProxy {
 public:
  explicit RecordingProxy(
      int upstream_port,
      std::chrono::milliseconds each_way = std::chrono::milliseconds(0));
  int port() const { return listener_.port(); }
  std::vector<std::string> Paths();
  std::set<std::string> Created();
  std::set<std::string> Closed();
  // The segments the encoder's frame server handed to this browser's page,
  // in order (the X-Segment of each claim answered).
  std::vector<int64_t> Claimed();
  // The most frame requests of the page that the browser had paused at
  // once and the client had not answered yet, as seen here.
  size_t MostFramesAsked();

 private:
  void Relay(int c, int upstream_port);
  void Pump(int from, int to, bool from_client, std::set<int64_t>& create_ids);
  void Observe(const std::string& message, bool from_client,
               std::set<int64_t>& create_ids);

  const std::chrono::milliseconds each_way_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::set<std::string> created_, closed_;
  std::vector<int64_t> claimed_;
  std::set<std::string> frames_asked_;
  size_t most_frames_asked_ = 0;
  Listener listener_;  // last: its relays are joined before the records go
};

}  // namespace e2e

#endif  // ENCODER_TESTING_E2E_SUPPORT_H_
