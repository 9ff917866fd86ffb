/*
 * Starts programs as child processes and inspects what they leave: output, entries in /proc, the
 * video they wrote, the DevTools messages they exchanged. Child forks the program and drains its
 * output on threads into one RunResult, which is complete only after Wait has reaped the process
 * and joined those threads. The /proc queries read afresh at each call, so their answers are
 * snapshots. OwnBrowser talks to a browser over a WebSocket, and WatchInBrowser plays a file
 * through it. RecordingProxy relays such connections with a Listener and records under its mutex
 * what passes.
 */
#include "encoder/testing/e2e_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "encoder/page/base64.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

// With OXL_BUILD_DIR unset the result is ./oxl-encoder, relative to the current directory.
std::string EncoderPath() {
  const char* dir = std::getenv("OXL_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/oxl-encoder";
}

// A write may take only part of the data, so the view is advanced by what went out. False may
// therefore come after a partial write. On a pipe or socket with no reader left, false is seen
// only if SIGPIPE is ignored or handled; by default the signal ends the process first.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Stops at the limit, at the end of input or at a read error, and the caller gets the bytes so far
// without learning which it was. Capping each read at what remains keeps the result from ever
// exceeding the limit. The running total goes to `seen` after each read, so another thread can
// follow the progress.
std::string ReadAll(int fd, size_t limit, std::atomic<size_t>* seen) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (seen) seen->store(out.size());
  }
  return out;
}

// Not through ifstream: a read error there throws, and reading /proc of a
// process that exits meanwhile fails with ESRCH.
std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads like an empty one, which the /proc readers below rely on
  // for processes that have gone.
  if (fd < 0) return "";
  std::string s = ReadAll(fd);
  ::close(fd);
  return s;
}

// The temporary stream is destroyed at the end of its statement, so the data has been flushed
// before the path is returned and can be handed straight to a program.
std::string WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// The condition is asked before the clock, so it runs at least once even with a limit of zero, and
// one that comes true during the last sleep still counts. The wait can overrun the limit by a
// sleep and one evaluation.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TempDir::TempDir(const char* prefix) {
  // mkdtemp overwrites the six X's in place and so needs a buffer of its own. path_ is set only on
  // success; left empty, it tells the destructor that there is nothing to remove.
  std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

// A browser killed a moment ago may still be writing into its profile, so
// the removal is tried again for a while.
TempDir::~TempDir() {
  if (path_.empty()) return;
  // Up to 50 tries with 100 ms between them, about five seconds besides the time rm takes; the
  // loop ends as soon as the path is gone.
  for (int i = 0; i < 50 && ::access(path_.c_str(), F_OK) == 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    pid_t pid = ::fork();
    // _exit rather than exit: a child that fails to exec must not run the test's exit handlers or
    // flush its copied buffers.
    if (pid == 0) {
      ::execl("/bin/rm", "rm", "-rf", path_.c_str(), nullptr);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
  }
}

// --- Processes -------------------------------------------------------------

std::vector<std::string> EnvironmentWith(const Env& env) {
  // Entries of `env` replace inherited ones, and an empty value removes the variable. With A=0,
  // B=2 and C=3 inherited and env {A: 1, B: ""}, the result is C=3, A=1.
  std::vector<std::string> text;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // The name ends at the first '='; later ones belong to the value.
    if (!env.count(std::string(kv.substr(0, kv.find('=')))))
      text.emplace_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) text.push_back(k + "=" + v);
  }
  return text;
}

// The pointers lead into the strings of `v`, which must outlive them and stay unchanged until the
// exec. The closing null is how exec finds the end.
std::vector<char*> ArgvPointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Returns twice, as fork does: 0 in the child, the pid in the parent. As the child leads its own
// group, a kill of -pid reaches its helpers too. The death signal is tied to the thread that
// forked, so that thread has to live as long as the child is wanted.
pid_t ForkGroupLeader() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // died before the prctl
  }
  return pid;
}

namespace {

// The pids listed in /proc.
std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for names such as "self" or "net", so only the numbered entries pass.
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// The children of `parent` that lead a process group of their own: the
// browser a hung encoder launched.
std::vector<pid_t> groupLeadingChildren(pid_t parent) {
  std::vector<pid_t> kids;
  for (pid_t pid : allProcesses()) {
    // A process may have exited since the listing; StatOf then gives nothing and it is skipped.
    auto st = StatOf(pid);
    if (st && st->ppid == parent && ::getpgid(pid) == pid) kids.push_back(pid);
  }
  return kids;
}

}  // namespace

// The argument and environment arrays, the pipes and the input file are made ready before the
// fork, because the child of a process with several threads may call only async-signal-safe
// functions until it execs. The first element of argv must be the program's path, as execve does
// not search PATH. A return before the fork means no program, which Wait reports through pid_.
Child::Child(std::vector<std::string> argv, const SpawnOptions& o) {
  std::vector<std::string> env_text = EnvironmentWith(o.env);
  std::vector<char*> args = ArgvPointers(argv), envp = ArgvPointers(env_text);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
  // Close-on-exec keeps the original pipe ends out of the program, which gets only the copies dup2
  // makes. If it held a spare write end of its own stdin, it would never see that input end.
  if (o.in == Stdin::kPipe && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (o.out_path.empty()) {
    if (::pipe2(out, O_CLOEXEC) != 0) return;
  } else {
    // Without O_CREAT the path must already exist, and without O_TRUNC old contents are
    // overwritten in place. out[0] stays -1, so no reader starts and result_.out stays empty.
    out[1] = ::open(o.out_path.c_str(),
                    O_WRONLY | O_CLOEXEC | (o.out_append ? O_APPEND : 0));
    if (out[1] < 0) return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) return;
  // O_NONBLOCK belongs to the open pipe end and so is shared with the program's copy. Only the
  // ends the program uses are changed; those kept here still block, as WriteAll and ReadAll need,
  // since both treat EAGAIN as a failure.
  auto set_nonblocking = [](int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  };
  if (o.in_nonblocking && in[0] >= 0) set_nonblocking(in[0]);
  if (o.out_nonblocking && out[0] >= 0) set_nonblocking(out[1]);
  int in_file = -1;
  if (o.in == Stdin::kFile) {
    in_file = ::open(o.in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_file < 0) return;
  }
  const pid_t parent = ::getpid();
  // Taken before the fork, so the elapsed time includes starting the program.
  start_ = Clock::now();
  pid_ = ::fork();
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default whatever
  // the test has set.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl can no longer trigger the death signal, so the child
    // leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (o.in == Stdin::kPipe) ::dup2(in[0], 0);
    if (o.in == Stdin::kFile) ::dup2(in_file, 0);
    if (o.in == Stdin::kClosed) ::close(0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent gives up its copies of the child's ends. A write end kept here would stop the
  // readers from ever seeing the end of output, and a kept read end would let the feeder block on
  // a full pipe after the program is gone.
  if (in_file >= 0) ::close(in_file);
  if (o.in == Stdin::kPipe) {
    ::close(in[0]);
    in_ = in[1];
  }
  ::close(out[1]);
  ::close(err[1]);
  if (out[0] >= 0) {
    // This thread alone writes result_.out until Wait joins it; out_bytes_ is the atomic count to
    // read meanwhile. The thread holds `this`, so the object must stay where it is.
    out_reader_ =
        std::thread([this, fd = out[0], limit = o.out_limit, step = o.out_step,
                     pace = o.out_pace, delay = o.out_delay] {
          std::this_thread::sleep_for(delay);
          if (pace > 0ms) {
            // Slowly: the encoder finds its output full again and again.
            while (result_.out.size() < limit) {
              // ReadAll gathers a whole step or reaches the end, and the last step is cut to fit.
              // With a step of 1000 and a limit of 2500 the parts are 1000, 1000 and 500 bytes,
              // with a pause after each.
              std::string part =
                  ReadAll(fd, std::min(step, limit - result_.out.size()));
              if (part.empty()) break;
              result_.out += part;
              out_bytes_.store(result_.out.size());
              std::this_thread::sleep_for(pace);
            }
          } else {
            result_.out = ReadAll(fd, limit, &out_bytes_);
          }
          ::close(fd);  // early, when the limit was reached
        });
  }
  // Standard error is drained beside standard output: a program blocked on a full error pipe would
  // otherwise stop producing output as well.
  err_reader_ = std::thread([this, fd = err[0]] {
    result_.err = ReadAll(fd);
    ::close(fd);
  });
}

// Besides reaping the program, Wait joins the threads; destroying a std::thread that is still
// joinable would terminate the test.
Child::~Child() {
  if (pid_ > 0 && !reaped_) Wait(0s);
}

// Returns at once. The program sees the end of its input after the last piece, as the feeder then
// closes the pipe.
void Child::Feed(std::vector<std::string> inputs,
                 std::chrono::milliseconds pace) {
  feedThen(std::move(inputs), pace, false);
}

// Keeps the program's input open after the last piece, until Wait stops the feeder or cut_ is set.
void Child::FeedAndHold(std::vector<std::string> inputs,
                        std::chrono::milliseconds pace) {
  feedThen(std::move(inputs), pace, true);
}

// Needs a piped stdin, and may be called once per Child: assigning to a std::thread that is still
// joinable terminates the process.
void Child::feedThen(std::vector<std::string> inputs,
                     std::chrono::milliseconds pace, bool hold) {
  feeder_ = std::thread([this, inputs = std::move(inputs), pace, hold] {
    // The flags are looked at between inputs and cannot interrupt a write blocked on a full pipe;
    // that one ends when the program reads on or the last read end closes.
    for (size_t i = 0; i < inputs.size() && !stop_feeding_ && !cut_; ++i) {
      if (i > 0 && pace > 0ms) std::this_thread::sleep_for(pace);
      if (cut_ || !WriteAll(in_, inputs[i])) break;
      // Counts only inputs written whole: if the second of three fails, fed_ stays at 1.
      fed_ = i + 1;
    }
    while (hold && !cut_ && !stop_feeding_) std::this_thread::sleep_for(10ms);
    ::close(in_);
  });
}

// Reaps first, then ends the threads, then reads the status and returns the result, because the
// readers fill it until they are joined. Call it once per Child: afterwards there is no process
// left to reap.
RunResult Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    ADD_FAILURE() << "the program was not started";
    return result_;
  }
  const bool bounded = limit != kNoLimit;
  const auto deadline =
      bounded ? Clock::now() + limit : Clock::time_point::max();
  int status = 0;
  for (;;) {
    // Polling instead of a blocking wait lets the limit be kept, at the cost of noticing the exit
    // up to about 20 ms late. The poll comes before the deadline check, so a program that has
    // already exited never counts as hung.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (bounded && Clock::now() >= deadline) {
      // The browser's group is killed before the encoder: once its parent is dead the browser gets
      // a new one, and the search by parent pid would miss it.
      result_.hung = true;
      // The death signal takes only the browser itself; its helpers would
      // linger and write into the profile.
      for (pid_t kid : groupLeadingChildren(pid_)) ::kill(-kid, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  reaped_ = true;
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start_);
  // Set before the join, or a feeder holding the input open would never return.
  stop_feeding_ = true;
  // The feeder closes in_ itself; only without one is it closed here, so the descriptor is closed
  // exactly once.
  if (feeder_.joinable()) {
    feeder_.join();
  } else if (in_ >= 0) {
    ::close(in_);
  }
  in_ = -1;
  // The readers end when every holder of the write end is gone, including processes the program
  // started that inherited it, or when the output limit is reached.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // Death by a signal is mapped as a shell does it: SIGKILL, signal 9, gives 137. An exec that
  // failed in the child shows as 127.
  result_.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

RunResult RunProcess(std::vector<std::string> argv, const Env& env,
                     std::vector<std::string> inputs,
                     std::chrono::milliseconds pace,
                     std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.env = env;
  Child c(std::move(argv), o);
  // With no inputs the feeder just closes the pipe, so the program finds its input empty.
  c.Feed(std::move(inputs), pace);
  return c.Wait(limit);
}

// The line reads "pid (name) state ppid ...", and the name may itself hold spaces and brackets,
// hence the search for the last ')'. In "42 (a) b) S 7" that is at index 8, the state at 10 and
// the parent's pid at 12. A process that has gone gives an empty text and so no value.
std::optional<ProcStat> StatOf(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 4 > s.size()) return std::nullopt;
  return ProcStat{s[close + 2],
                  static_cast<pid_t>(std::atoi(s.c_str() + close + 4))};
}

// Finds processes by the profile path in their command line, whoever their parent is, so helpers
// that were given the path count too and orphans are still found. Zombies ('Z') and dead ones
// ('X') are left out, since they no longer run.
std::vector<pid_t> BrowserProcesses(const std::string& tmpdir) {
  const std::string profile = tmpdir + "/" + kProfileName;
  std::vector<pid_t> pids;
  for (pid_t pid : allProcesses()) {
    std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(profile) == std::string::npos) continue;
    auto st = StatOf(pid);
    if (st && st->state != 'Z' && st->state != 'X') pids.push_back(pid);
  }
  return pids;
}

// Helpers can carry the profile path as well; the parent's pid singles out the process that
// `parent` started itself. 0 means none was found.
pid_t LaunchedBrowserPid(const std::string& tmpdir, pid_t parent) {
  for (pid_t pid : BrowserProcesses(tmpdir)) {
    auto st = StatOf(pid);
    if (st && st->ppid == parent) return pid;
  }
  return 0;
}

// Takes the profile directory itself, whereas BrowserProcesses takes the directory that holds it.
std::vector<pid_t> RendererProcesses(const std::string& profile_dir) {
  std::vector<pid_t> pids;
  for (pid_t pid : allProcesses()) {
    std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(profile_dir) == std::string::npos ||
        cmd.find("--type=renderer") == std::string::npos) {
      continue;
    }
    auto st = StatOf(pid);
    if (st && st->state != 'Z' && st->state != 'X') pids.push_back(pid);
  }
  return pids;
}

// The leader is included while it runs. Members that outlive it are still found, because a group
// keeps its number after its leader has exited.
std::vector<pid_t> GroupProcesses(pid_t leader) {
  std::vector<pid_t> pids;
  for (pid_t pid : allProcesses()) {
    auto st = StatOf(pid);
    if (st && st->state != 'Z' && st->state != 'X' &&
        ::getpgid(pid) == leader) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// Joins two views of the kernel: the descriptors of the processes give socket inodes, and the TCP
// tables give the local address for each inode. The tables cover the whole network namespace, so
// the inode is what ties a row to these processes. Addresses come back in the table's hexadecimal
// form, where port 8080 ends in ":1F90", sorted and without duplicates.
std::vector<std::string> ListeningSockets(const std::vector<pid_t>& pids) {
  std::set<std::string> inodes;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // The process has gone, or its descriptors may not be read; it then contributes no inodes.
    if (!d) continue;
    while (struct dirent* e = ::readdir(d)) {
      char target[256];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target,
                             sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      // "socket:[12345]" is 14 long: 8 characters stand before the number and one after it, so 14
      // - 9 = 5 digits are taken.
      if (t.rfind("socket:[", 0) == 0 && t.back() == ']') {
        inodes.emplace(t.substr(8, t.size() - 9));
      }
    }
    ::closedir(d);
  }
  std::set<std::string> found;
  for (pid_t pid : pids) {
    for (const char* table : {"tcp", "tcp6"}) {
      std::istringstream in(
          ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retr, uid,
            timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retr >>
            uid >> timeout >> inode;
        // 0A is the kernel's code for a listening TCP socket; connected ones are passed over.
        if (state == "0A" && inodes.count(inode)) found.insert(local);
      }
    }
  }
  return {found.begin(), found.end()};
}

// Only watches and kills nothing. False means some process was still there once the limit had
// passed.
bool NoBrowserLeft(const std::string& tmpdir, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!BrowserProcesses(tmpdir).empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// --- Media -----------------------------------------------------------------

std::vector<std::string> SplitPNGs(const std::string& stream) {
  // Walks the chunks by their lengths, since the letters IEND could also turn up inside compressed
  // data. An image is an 8-byte signature followed by chunks of a 4-byte big-endian length, a
  // 4-byte type, the data and a 4-byte checksum, so each takes 12 bytes more than its data. An
  // image cut off before its IEND is dropped.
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
      // The next image begins right here; pos also skips its signature to reach its first chunk.
      start = pos;
      pos += 8;
    }
  }
  return images;
}

// Each frame is shrunk to 4 by 4 pixels of three bytes, so 48 bytes make a frame, and each channel
// is the mean of 16 values. Passthrough keeps ffmpeg from repeating or dropping frames to even out
// the rate, so the colours match the file's frames one to one.
std::vector<RGB> FrameColours(const std::string& file, std::string* err) {
  RunResult r =
      RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-fps_mode",
                  "passthrough", "-enc_time_base", "1:1000", "-vf", "scale=4:4",
                  "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size() % 48, 0u);
  if (err) *err = r.err;
  std::vector<RGB> colours;
  for (size_t f = 0; f + 48 <= r.out.size(); f += 48) {
    RGB c{};
    for (size_t i = 0; i < 48; ++i) {
      // The cast matters where char is signed: a byte of 255 would otherwise be added as -1.
      c[i % 3] += static_cast<uint8_t>(r.out[f + i]) / 16.0;
    }
    colours.push_back(c);
  }
  return colours;
}

// Compares squared distances, which order the same way as the distances. A tie goes to the earlier
// entry, and an empty palette gives 0, so callers need at least one colour.
size_t NearestColour(const RGB& rgb, const std::vector<RGB>& palette) {
  size_t best = 0;
  double best_d = 1e18;
  for (size_t i = 0; i < palette.size(); ++i) {
    double d = 0;
    for (int c = 0; c < 3; ++c) {
      d += (rgb[c] - palette[i][c]) * (rgb[c] - palette[i][c]);
    }
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

std::vector<std::string> MakePNGs(const std::string& source, int frames,
                                  std::chrono::milliseconds limit) {
  RunResult r = RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi",
                            "-i", source, "-frames:v", std::to_string(frames),
                            "-f", "image2pipe", "-c:v", "png", "-"},
                           {}, {}, 0ms, limit);
  // These expectations do not stop the caller: it still gets whatever images there are, possibly
  // fewer than asked for.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> images = SplitPNGs(r.out);
  EXPECT_EQ(images.size(), static_cast<size_t>(frames)) << source;
  return images;
}

// Even runs are red and odd ones blue, ten images each: three runs give 10 red, 10 blue, 10 red.
// images[i] and pixels[i] belong together. The red alpha of 0.25 becomes 64, as 0.25 * 255 =
// 63.75.
TransparentMix MakeTransparentMix(int runs) {
  const std::vector<std::string> red =
      MakePNGs("color=c=red@0.25:s=320x240,format=rgba", 10);
  const std::vector<std::string> blue =
      MakePNGs("color=c=blue:s=320x240,format=rgba", 10);
  TransparentMix mix;
  for (int i = 0; i < runs; ++i) {
    const auto& part = i % 2 ? blue : red;
    mix.images.insert(mix.images.end(), part.begin(), part.end());
    mix.pixels.insert(mix.pixels.end(), part.size(),
                      i % 2 ? std::array<int, 4>{0, 0, 255, 255}
                            : std::array<int, 4>{255, 0, 0, 64});
  }
  return mix;
}

// --- Browsers --------------------------------------------------------------

std::vector<std::string> HeadlessBrowserArgv(
    const std::string& profile_dir,
    const std::vector<std::string>& extra_flags) {
  // Port 0 lets the system choose a free one, so browsers can run side by side; the browser writes
  // its choice into the profile directory.
  std::vector<std::string> argv = {"/usr/bin/chromium",
                                   "--headless=new",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile_dir,
                                   "--no-first-run",
                                   "--no-default-browser-check"};
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  return argv;
}

OwnBrowser::OwnBrowser(std::vector<std::string> extra_flags) {
  std::vector<std::string> argv =
      HeadlessBrowserArgv(profile_dir(), extra_flags);
  // The pointers lead into argv, so both are built before the fork and stay in scope until the
  // exec.
  std::vector<char*> args = ArgvPointers(argv);
  pid_ = ForkGroupLeader();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    // Sends the browser's own messages to /dev/null instead of the test's log.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  WaitFor(
      [&] {
        // The file holds the port on one line and the browser's WebSocket path on the next. Both
        // must be read for success, so a file not yet fully written is simply tried again.
        std::ifstream f(dir_.path() + "/own/DevToolsActivePort");
        return static_cast<bool>(f >> port_ >> path_);
      },
      30s);
}

OwnBrowser::~OwnBrowser() {
  ::kill(-pid_, SIGKILL);  // the group it leads: its helpers too
  ::waitpid(pid_, nullptr, 0);
}

bool OwnBrowser::Running() const {
  // waitpid gives 0 only while the browser runs. A call that finds it exited also reaps it, and
  // later calls then get an error, which reads as not running too.
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

nlohmann::json OwnBrowser::Call(const std::string& method,
                                const nlohmann::json& params) {
  return CallOn(path_, method, params);
}

// Opens a connection for each call, so the fixed id 1 cannot clash with another request. Blocks
// until the answer comes; a failed connection, read or write throws.
nlohmann::json OwnBrowser::CallOn(const std::string& endpoint,
                                  const std::string& method,
                                  const nlohmann::json& params) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  asio::ip::tcp::resolver resolver(ioc);
  asio::connect(ws.next_layer(),
                resolver.resolve("127.0.0.1", std::to_string(port_)));
  ws.handshake("127.0.0.1:" + std::to_string(port_), endpoint);
  ws.text(true);
  ws.write(asio::buffer(nlohmann::json{
      {"id", 1},
      {"method", method},
      {"params", params}}.dump()));
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    auto j = nlohmann::json::parse(beast::buffers_to_string(b.data()));
    // Events carry no id and give 0 here, so they are skipped until the answer arrives.
    if (j.value("id", 0) == 1) return j;
  }
}

nlohmann::json OwnBrowser::Evaluate(const std::string& expression) {
  // The page has its own endpoint, so its target id is looked up first; with several pages the
  // last one listed is used.
  const nlohmann::json targets =
      Call("Target.getTargets", nlohmann::json::object());
  std::string page;
  for (const auto& t : targets["result"]["targetInfos"]) {
    if (t.value("type", "") == "page") page = t.value("targetId", "");
  }
  if (page.empty()) return {{"error", "the browser has no page"}};
  // awaitPromise delays the answer until an async script has finished, and returnByValue yields
  // the result as JSON instead of a handle to an object in the page.
  nlohmann::json r = CallOn("/devtools/page/" + page, "Runtime.evaluate",
                            {{"expression", expression},
                             {"awaitPromise", true},
                             {"returnByValue", true}});
  // A refused call and an exception in the script both come back as an object with an "error"
  // text. A script whose result is undefined has no "value" and gives null.
  if (r.contains("error")) return {{"error", r["error"].dump()}};
  if (r["result"].contains("exceptionDetails")) {
    return {{"error", r["result"]["exceptionDetails"].dump()}};
  }
  return r["result"]["result"].value("value", nlohmann::json());
}

namespace {

// Loads the file from a blob (same origin, so the canvas may be read back),
// seeks to each time asked for, then plays it from the start to its end,
// drawing each shown frame over a clear canvas and over opaque lime. Answers
// within two minutes, with an error if it must.
constexpr char kWatchScript[] = R"js((async (b64, seeks, frame) => {
  const v = document.createElement('video');
  v.muted = true;
  const failed = new Promise((_, reject) => {
    v.addEventListener('error', () => reject(new Error('video error ' +
        (v.error ? v.error.code + ' ' + v.error.message : ''))));
    setTimeout(() => reject(new Error('timed out')), 120000);
  });
  const event = (name) => Promise.race(
      [new Promise(r => v.addEventListener(name, r, {once: true})), failed]);
  const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
  v.src = URL.createObjectURL(new Blob([bytes], {type: 'video/webm'}));
  try {
    await event('loadeddata');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', {willReadFrequently: true});
    const centre = () => Array.from(
        g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data);
    const sample = (from) => {
      g.clearRect(0, 0, c.width, c.height);
      g.drawImage(from, 0, 0);
      const clear = centre();
      g.fillStyle = 'rgb(0, 255, 0)';
      g.fillRect(0, 0, c.width, c.height);
      g.drawImage(from, 0, 0);
      return {clear, over: centre()};
    };
    const out = {
      duration: isFinite(v.duration) ? v.duration : -1,
      width: v.videoWidth, height: v.videoHeight, seekable: [], at: [],
      played: []};
    for (let i = 0; i < v.seekable.length; ++i) {
      const end = v.seekable.end(i);
      out.seekable.push([v.seekable.start(i), isFinite(end) ? end : -1]);
    }
    // The element's frame, or null until it has one again after a seek.
    const current = () => {
      try {
        return new VideoFrame(v);
      } catch (e) {
        if (e.name === 'InvalidStateError') return null;
        throw e;
      }
    };
    // 'seeked' may come before the sought frame reaches the element, which
    // then still gives the one before: the frame taken from it carries its
    // own time, so the sample waits for the right one.
    const nap = () => new Promise(r => setTimeout(r, 10));
    for (const t of seeks) {
      v.currentTime = t;
      await event('seeked');
      for (let waited = 0;; waited += 10) {
        const f = current();
        const start = f ? f.timestamp / 1e6 : 'none';
        const right = f !== null && start <= t + 1e-6 && t - start < frame;
        if (right) out.at.push(sample(f));
        if (f) f.close();
        if (right) break;
        if (waited > 10000) {
          throw new Error('seek to ' + t + ' shows the frame at ' + start);
        }
        await nap();
      }
    }
    if (v.currentTime !== 0) {
      v.currentTime = 0;
      await event('seeked');
    }
    // A sample is two draws; taken from the playing element itself, they
    // could straddle a change of frame and pair red with blue.
    const shown = () => {
      const f = current();
      if (f) {
        out.played.push(sample(f));
        f.close();
      }
      v.requestVideoFrameCallback(shown);
    };
    v.requestVideoFrameCallback(shown);
    const ended = event('ended');
    await Promise.race([v.play(), failed]);
    await ended;
    return out;
  } catch (e) {
    return {error: String(e)};
  }
}))js";

// Channels that are missing stay at -1, which no canvas pixel can hold.
std::array<int, 4> pixelOf(const nlohmann::json& j) {
  std::array<int, 4> px{-1, -1, -1, -1};
  for (size_t k = 0; k < 4 && k < j.size(); ++k) px[k] = j[k].get<int>();
  return px;
}

// Every entry must have both "clear" and "over", as the script's sample() returns them.
std::vector<ShownPixel> pixelsOf(const nlohmann::json& list) {
  std::vector<ShownPixel> out;
  for (const auto& s : list) {
    out.push_back({pixelOf(s["clear"]), pixelOf(s["over"])});
  }
  return out;
}

}  // namespace

// The tolerance is inclusive and applies to each channel by itself: with 4, a value of 60 passes
// for 64 and 59 does not.
bool NearRGBA(const RGBA& got, const RGBA& want, int tolerance) {
  for (size_t k = 0; k < 4; ++k) {
    if (std::abs(got[k] - want[k]) > tolerance) return false;
  }
  return true;
}

// Red at alpha 64 over lime must give 255 * 64 / 255 = 64 red and 255 - 64 = 191 green. Checking
// both drawings tells whether the alpha is both reported and applied: a frame that lost it would
// be plain red over the lime.
char MixLetter(const ShownPixel& p, int tolerance) {
  auto near = [tolerance](const RGBA& got, const RGBA& want) {
    return NearRGBA(got, want, tolerance);
  };
  if (near(p.clear, {255, 0, 0, 64}) && near(p.over, {64, 191, 0, 255})) {
    return 'r';
  }
  if (near(p.clear, {0, 0, 255, 255}) && near(p.over, {0, 0, 255, 255})) {
    return 'b';
  }
  return '?';
}

// Letter i stands for samples[i]; ExpectPlaysTheMix uses that to look up the pixels behind a '?'.
std::string MixLetters(const std::vector<ShownPixel>& samples, int tolerance) {
  std::string letters;
  for (const ShownPixel& p : samples) letters += MixLetter(p, tolerance);
  return letters;
}

// Demands that playback starts red, reaches blue and shows nothing else. The number of frames is
// not checked, as a browser may drop some while playing.
void ExpectPlaysTheMix(const VideoInBrowser& v) {
  const std::string played = MixLetters(v.played, 4);
  std::string odd;  // what the frames that are neither showed
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] != '?') continue;
    odd += " clear";
    for (int c : v.played[i].clear) odd += " " + std::to_string(c);
    odd += " over";
    for (int c : v.played[i].over) odd += " " + std::to_string(c);
  }
  EXPECT_EQ(played.find('?'), std::string::npos)
      << played << " (r: red at alpha 64, b: opaque blue, ?: neither)" << odd;
  EXPECT_EQ(played.substr(0, 1), "r") << played;
  EXPECT_NE(played.find('b'), std::string::npos) << played;
}

// On failure only w.error is set and the other fields keep their defaults, so callers should look
// at it first. frame_seconds is the length of one frame, by which the script tells whether a seek
// has landed: with 0.1 and a seek to 0.25, the frame at 0.2 is accepted and the one at 0.1 is not.
VideoInBrowser WatchInBrowser(OwnBrowser& browser, const std::string& file,
                              const std::vector<double>& seeks,
                              double frame_seconds) {
  VideoInBrowser w;
  const std::string bytes = ReadFile(file);
  // The script is a function in brackets, called with arguments written as JSON, which JavaScript
  // reads as literals. The call thus ends like ("AAAA", [0.5, 2.0], 0.1), with no quoting by hand.
  const std::string call = std::string(kWatchScript) + "(" +
                           nlohmann::json(encoder::Base64Encode(bytes)).dump() +
                           ", " + nlohmann::json(seeks).dump() + ", " +
                           nlohmann::json(frame_seconds).dump() + ")";
  const nlohmann::json r = browser.Evaluate(call);
  if (!r.is_object()) {
    w.error = "no answer: " + r.dump();
    return w;
  }
  // Errors of the call and those the script catches itself arrive in the same form.
  if (r.contains("error")) {
    w.error = r["error"].is_string() ? r["error"].get<std::string>()
                                     : r["error"].dump();
    return w;
  }
  // -1 stands for a duration that is not finite; the ends of the seekable ranges use it in the
  // same way.
  w.duration = r.value("duration", -1.0);
  w.width = r.value("width", 0);
  w.height = r.value("height", 0);
  for (const auto& range : r["seekable"]) {
    w.seekable.emplace_back(range[0].get<double>(), range[1].get<double>());
  }
  w.at = pixelsOf(r["at"]);
  w.played = pixelsOf(r["played"]);
  return w;
}

// Runs `serve` on a thread of its own for each connection. It must leave the descriptor open: the
// destructor closes it, and an earlier close could let the number be reused for something else.
Listener::Listener(std::function<void(int fd)> serve)
    : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The address was bound with port 0, so the port the system chose has to be asked for.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listening socket makes accept fail, which is how this
      // thread ends.
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // Noted before the task starts, so the destructor can wake a task that blocks on this
      // connection.
      conns_.push_back(c);
      tasks_.emplace_back([this, c] { serve_(c); });
    }
  });
}

Listener::~Listener() {
  ::shutdown(fd_, SHUT_RDWR);
  // The order matters. Once the acceptor is joined no new tasks appear; shutting the connections
  // down then wakes tasks blocked in a read, and only after those are joined are the descriptors
  // closed.
  acceptor_.join();
  {
    // Released before the tasks are joined, as a task may need the mutex for Track.
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : tasks_) t.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

// Hands the descriptor over: from here on the destructor shuts it down and closes it together with
// the accepted ones.
void Listener::Track(int fd) {
  std::lock_guard lock(mu_);
  conns_.push_back(fd);
}

namespace {

// Decodes the WebSocket frames of one direction of a connection and hands
// each complete data message on. The proxy strips the extension offer, so
// nothing is compressed.
class FrameDecoder {
 public:
  // Chunks may split frames anywhere or hold several: an incomplete frame waits in buf_ for the
  // next call, and the loop takes out each complete one. The message passed on is the decoder's
  // own buffer, so a callback must copy what it wants to keep.
  template <class F>
  void Feed(const char* data, size_t n, F&& on_message) {
    buf_.append(data, n);
    for (;;) {
      if (buf_.size() < 2) return;
      const auto* p = reinterpret_cast<const uint8_t*>(buf_.data());
      const bool fin = p[0] & 0x80;
      const int opcode = p[0] & 0x0f;
      const bool masked = p[1] & 0x80;
      // Lengths up to 125 stand in the second byte; 126 means two more bytes hold the length and
      // 127 means eight, high byte first. The bytes 81 7E 01 00 start a final text frame of 256
      // bytes with a header of 4.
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
      // Nothing has been removed yet, so the header is simply read again when more data is there.
      if (buf_.size() < hdr + len) return;
      std::string payload = buf_.substr(hdr, len);
      if (masked) {
        // The four mask bytes repeat over the payload: byte 5 is combined with mask byte 1.
        for (size_t i = 0; i < len; ++i) payload[i] ^= buf_[mask_at + i % 4];
      }
      buf_.erase(0, hdr + len);
      // These may come between the fragments of a message, so they must not touch msg_.
      if (opcode >= 8) continue;  // control frames
      // Opcode 0 continues the message begun earlier; any other data opcode starts a new one.
      if (opcode != 0) msg_.clear();
      msg_ += payload;
      if (fin) on_message(msg_);
    }
  }

 private:
  std::string buf_, msg_;
};

}  // namespace

// The listener accepts as soon as it is built, so Relay may run before this constructor ends.
// Members that Relay uses must therefore be declared before listener_, since declaration order
// decides what is initialised first.
RecordingProxy::RecordingProxy(int upstream_port,
                               std::chrono::milliseconds each_way)
    : each_way_(each_way),
      listener_([this, upstream_port](int c) { Relay(c, upstream_port); }) {}

// The highest number of paused frame requests that were unanswered at one time, over all
// connections. Like the getters below it copies under the mutex, as relay threads may still be
// recording.
size_t RecordingProxy::MostFramesAsked() {
  std::lock_guard lock(mu_);
  return most_frames_asked_;
}

std::vector<std::string> RecordingProxy::Paths() {
  std::lock_guard lock(mu_);
  return paths_;
}

// Ids come from the browser's answers, so a target whose creation failed is not among them.
std::set<std::string> RecordingProxy::Created() {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<int64_t> RecordingProxy::Claimed() {
  std::lock_guard lock(mu_);
  return claimed_;
}

std::set<std::string> RecordingProxy::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// Forwards the handshake without the extension offer, then both ways.
void RecordingProxy::Relay(int c, int upstream_port) {
  int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Tracked before connecting, so the upstream socket is closed with the listener on every way out
  // of here.
  listener_.Track(u);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(upstream_port));
  if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // The client waits for the answer, so nothing follows the request.
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) {
    head += ch;
  }
  std::istringstream lines(head);
  std::string line, forwarded, path;
  while (std::getline(lines, line)) {
    if (path.empty()) {
      // The second extraction overwrites the first: "GET /a HTTP/1.1" leaves "/a".
      std::istringstream(line) >> path >> path;
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    }
    std::string lower = line;
    // Header names may be written in any case, so the comparison is made in lower case.
    for (char& x : lower) x = static_cast<char>(std::tolower(x));
    if (lower.rfind("sec-websocket-extensions:", 0) == 0) continue;
    // getline removes only the newline and leaves the carriage return, so adding "\n" restores the
    // line ending, including that of the empty line closing the head.
    forwarded += line + "\n";
  }
  if (!WriteAll(u, forwarded)) return;
  // The answer's head is passed on as it is; frames follow it.
  std::string answer;
  // Read byte by byte so as to stop exactly at the end of the head: bytes of a first frame read
  // along with it would bypass the decoder in Pump.
  while (answer.find("\r\n\r\n") == std::string::npos &&
         ::read(u, &ch, 1) == 1) {
    answer += ch;
  }
  if (!WriteAll(c, answer)) return;
  std::set<int64_t> create_ids;  // request ids are per connection
  // Both directions share create_ids, which Observe touches only under mu_; the join below keeps
  // it alive for this thread.
  std::thread back([&] { Pump(u, c, false, create_ids); });
  Pump(c, u, true, create_ids);
  back.join();
}

// Copies one direction until it ends, then shuts down only the writing side of `to`, so the other
// direction can still finish.
void RecordingProxy::Pump(int from, int to, bool from_client,
                          std::set<int64_t>& create_ids) {
  // Chunks wait here for their time, in order, when the link is far.
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Held> held;
  bool read_all = false;
  std::thread writer;
  if (each_way_.count() > 0) {
    writer = std::thread([&] {
      std::unique_lock lock(mu);
      for (;;) {
        // The queue is looked at before the end flag, so chunks still held are sent after reading
        // has stopped.
        cv.wait(lock, [&] { return read_all || !held.empty(); });
        if (held.empty()) break;
        Held h = std::move(held.front());
        held.pop_front();
        // The lock is dropped while sleeping and writing, so the reader keeps stamping new chunks.
        // With a delay of 50 ms, chunks read at 0 and 10 ms leave at 50 and 60 ms; the delay does
        // not add up.
        lock.unlock();
        std::this_thread::sleep_until(h.due);
        const bool ok = WriteAll(to, h.bytes);
        lock.lock();
        if (!ok) break;
      }
      ::shutdown(to, SHUT_WR);
    });
  }
  FrameDecoder dec;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) break;
    // Recorded before the bytes are passed on, so when the other side can react to a message it
    // has already been noted.
    dec.Feed(buf.data(), static_cast<size_t>(n), [&](const std::string& m) {
      Observe(m, from_client, create_ids);
    });
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (!writer.joinable()) {
      if (!WriteAll(to, chunk)) break;
      continue;
    }
    std::lock_guard lock(mu);
    held.push_back(
        {std::chrono::steady_clock::now() + each_way_, std::string(chunk)});
    cv.notify_one();
  }
  if (!writer.joinable()) {
    ::shutdown(to, SHUT_WR);
    return;
  }
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, or the writer could miss the notice between testing its condition
    // and going to sleep.
    read_all = true;
    cv.notify_one();
  }
  writer.join();
}

void RecordingProxy::Observe(const std::string& m, bool from_client,
                             std::set<int64_t>& create_ids) {
  // A frame's answer is large: its request's id comes before its body.
  constexpr std::string_view kFulfill = "\"method\":\"Fetch.fulfillRequest\"";
  constexpr std::string_view kRequestId = "\"requestId\":\"";
  // find gives the largest size_t when there is no match, so the one comparison also rejects
  // messages without the method. Looking only near the start spares parsing the large body.
  if (from_client && m.find(kFulfill) < 200) {
    const size_t at = m.find(kRequestId);
    if (at < 300) {
      const size_t from = at + kRequestId.size();
      std::lock_guard lock(mu_);
      frames_asked_.erase(m.substr(from, m.find('"', from) - from));
    }
  }
  if (m.size() > (1 << 16)) return;  // frames, not target calls
  // With exceptions off, text that is not JSON gives a discarded value, which the is_object checks
  // turn away.
  auto j = nlohmann::json::parse(m, nullptr, false);
  if (!from_client && j.is_object() &&
      j.value("method", "") == "Fetch.requestPaused" &&
      j["params"].is_object() &&
      j["params"]
              .value("request", nlohmann::json::object())
              .value("url", "")
              .find("/frame/") != std::string::npos) {
    std::lock_guard lock(mu_);
    // Added when the browser pauses the request and erased when the client fulfils it, so the
    // set's size is the number waiting now.
    frames_asked_.insert(j["params"].value("requestId", ""));
    most_frames_asked_ = std::max(most_frames_asked_, frames_asked_.size());
    return;
  }
  // Requests and their answers carry an id; events do not and end here.
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer())
    return;
  const int64_t id = j["id"].get<int64_t>();
  std::lock_guard lock(mu_);
  if (from_client) {
    const std::string method = j.value("method", "");
    // An answer names no method, so the id is remembered to recognise it. The request is observed
    // before it is forwarded, so its id is in the set before any answer can come.
    if (method == "Target.createTarget") create_ids.insert(id);
    if (method == "Fetch.fulfillRequest" && j["params"].is_object()) {
      for (const auto& h :
           j["params"].value("responseHeaders", nlohmann::json::array())) {
        if (h.value("name", "") == "X-Segment") {
          // A header without a value counts as -1; a value that does not start with a number makes
          // stoll throw.
          claimed_.push_back(std::stoll(h.value("value", "-1")));
        }
      }
    }
    if (method == "Target.closeTarget") {
      // Recorded when the client asks for the close, whatever the browser answers.
      closed_.insert(j["params"].value("targetId", ""));
    }
  } else if (create_ids.count(id) && j.contains("result")) {
    created_.insert(j["result"].value("targetId", ""));
  }
}

}  // namespace e2e
