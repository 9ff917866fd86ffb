// oxl-encoder: PNG images on standard input become one WebM (VP9) video on
// standard output, encoded by a headless browser.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "encoder/audio/audio_source.h"
#include "encoder/progress.h"
#include "encoder/recorder/encode_webm.h"
#include "encoder/run.h"
#include "encoder/settings.h"
#include "encoder/usage.h"
#include "encoder/webcodecs/encode_webcodecs.h"

namespace encoder {
namespace {

RunDeps productionDeps(const Settings& settings,
                       std::shared_ptr<ByteBudget> budget,
                       std::shared_ptr<AudioSource> audio) {
  RunDeps d;
  d.launch = [] { return launchPrivateHeadlessVantor(); };
  d.new_holder = [](const base::Context& ctx, const std::string& addr) {
    return brpclient::NewHolder(ctx, addr);
  };
  webcodecs::WebCodecsOptions options;
  options.rate = settings.frame_rate;
  options.bitrate = settings.bitrate.value_or(kWebCodecsDefaultBitrate);
  options.quality = settings.quality;
  options.encoders = settings.encoders.value_or(0);
  options.codec = settings.codec;
  options.output_fd = 1;
  options.budget = budget;
  options.audio = std::move(audio);
  options.audio_bitrate = settings.audio_bitrate;
  d.encode = [settings, options](const base::Context& ctx, HolderPtr browser,
                                 const std::string& addr,
                                 base::Queue<FrameRecord> frames) {
    if (!settings.frame_rate && !settings.arrival_times) {
      return EncodeWebM(ctx, std::move(browser), addr, std::move(frames),
                        settings.bitrate.value_or(0));
    }
    return webcodecs::EncodeWebCodecs(ctx, std::move(browser), addr,
                                      std::move(frames), options);
  };
  d.encode_pool = [options](const base::Context& ctx,
                            const std::vector<std::string>& addrs,
                            base::Queue<FrameRecord> frames) {
    return webcodecs::EncodeWebCodecsPool(ctx, addrs, std::move(frames),
                                          options);
  };
  d.close_holder = [](const HolderPtr& h) {
    if (h) h->Close();
  };
  return d;
}

int g_signal_pipe[2] = {-1, -1};
std::atomic<pid_t> g_browser_pid{0};

void onSignal(int signo) {
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
}

// The first SIGINT or SIGTERM asks the run to stop and tear down; a second
// one ends the process at once, taking a launched browser with it.
void watchSignals(base::Signal interrupt, std::atomic<int>* first) {
  std::thread([interrupt, first] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (first->load() == 0) {
        first->store(b);
        interrupt.Close();
        continue;
      }
      if (pid_t pid = g_browser_pid.load(); pid > 0) ::kill(-pid, SIGKILL);
      ::_exit(128 + first->load());
    }
  }).detach();
}

// A standard descriptor that was closed would be handed out again by the
// next open, and the video or a socket would end up behind the wrong one.
// /dev/null opened read-only keeps the closed descriptor's behaviour: reads
// find the end of input, writes fail.
void holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int got = ::open("/dev/null", O_RDONLY);
      if (got != fd && got >= 0) ::close(got);
    }
  }
}

// --help and --version answer and end the process. Any other argument is a
// mistake, refused before a browser or a profile directory is touched.
// nullopt: no arguments, so encode.
std::optional<int> handleArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs("oxl-encoder " OXL_VERSION "\n", stdout);
    return 0;
  }
  // The first argument that is not understood, on one line whatever it holds.
  const bool known = arg == "--help" || arg == "--version";
  const std::string_view bad = known ? argv[2] : arg;
  std::string shown;
  for (char c : bad) {
    shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?'
                                                                      : c);
  }
  std::fprintf(stderr, "oxl-encoder: unexpected argument \"%s\"; %s\n",
               shown.c_str(), kUsageHint);
  return 2;
}

int Main() {
  // Bad settings stop the run before anything starts.
  base::Result<Settings> settings = ReadSettings(::getenv);
  if (!settings.ok()) {
    base::log::Errorf("webm encoder: %v", settings.error());
    return 2;
  }
  holdClosedStandardDescriptors();
  // The sound is checked before anything starts too: a path that does not
  // open is a setting's fault, a file that cannot be read the input's.
  std::shared_ptr<AudioSource> audio;
  if (!settings->audio.empty()) {
    base::Result<int> fd = OpenAudioFile(settings->audio);
    if (!fd.ok()) {
      base::log::Errorf("webm encoder: %v", fd.error());
      return 2;
    }
    base::Result<std::unique_ptr<AudioSource>> source =
        AudioSource::Read(*fd, settings->audio);
    if (!source.ok()) {
      base::log::Errorf("webm encoder: audio %v", source.error());
      return 1;
    }
    audio = std::move(*source);
  }
  // A closed output pipe must fail the write, not kill the process and
  // leave a launched browser behind.
  ::signal(SIGPIPE, SIG_IGN);

  RunIO io;
  io.input = std::make_unique<FdReader>(0);
  io.output_fd = 1;
  io.read_early = settings->arrival_times;
  io.progress = ShowProgress(settings->progress);
  if (settings->browsers.size() == 1) io.browser_ws_url = settings->browsers[0];
  if (settings->browsers.size() > 1) io.pool = settings->browsers;

  std::atomic<int> signo{0};
  if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    watchSignals(io.interrupt, &signo);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  std::shared_ptr<ByteBudget> budget = io.budget;
  RunOutcome outcome =
      Run(productionDeps(*settings, budget, std::move(audio)), std::move(io),
          [](pid_t pid) { g_browser_pid = pid; });
  switch (outcome) {
    case RunOutcome::kCompleted:
      return 0;
    case RunOutcome::kFailed:
      return 1;
    case RunOutcome::kInterrupted:
      return 128 + signo.load();
  }
  return 1;
}

}  // namespace
}  // namespace encoder

int main(int argc, char** argv) {
  if (std::optional<int> status = encoder::handleArguments(argc, argv)) {
    return *status;
  }
  return encoder::Main();
}
