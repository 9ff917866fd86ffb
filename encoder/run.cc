#include "encoder/run.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/task/defer.h"
#include "encoder/input/fd_wait.h"
#include "encoder/progress.h"
#include "encoder/webm/seekable_recording.h"

namespace encoder {

namespace {

// The page can lose frames it accepted without telling anyone; the video
// written is the only witness.
void warnOfMissingFrames(const WebMFrameCounter& video, int64_t sent) {
  if (video.frames() >= sent) return;
  if (!video.ok()) {
    base::log::Warningf(
        "webm encoder: the video's frames cannot be counted past byte %d "
        "(%d of the %d frames sent to the browser before it)",
        video.stopped_at(), video.frames(), sent);
    return;
  }
  base::log::Warningf(
      "webm encoder: the video holds %d of the %d frames sent to the browser",
      video.frames(), sent);
}

// The errno of the write that failed, or 0. A non-blocking fd that is full
// is waited for.
int writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitForFd(fd, POLLOUT);
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// The end of a recording made seekable: a head that never reached a
// Cluster goes out as it came, then the end step. A failed end step leaves
// the file as written, which plays but does not seek.
int finishRecording(webm::SeekableRecording& recording, webm::FdOutput& file,
                    int fd) {
  if (int err = writeAll(fd, recording.Flush())) return err;
  if (std::optional<webm::Ending> ending = recording.End()) {
    if (base::Error err = webm::ApplyEnding(file, *ending)) {
      base::log::Warningf("webm encoder: make the video seekable: %v", err);
    }
  }
  return 0;
}

}  // namespace

int WriteChunks(const base::Queue<Chunk>& chunks, int fd,
                const base::Signal& done, WebMFrameCounter* frames,
                WrittenCounts* counts, bool recording) {
  base::Defer close_done([&] { done.Close(); });
  // A recording into a file that can be written back is made seekable on
  // its way; every other output gets the chunks as they are.
  WebMFrameCounter own_frames;
  std::optional<webm::FdOutput> file;
  std::optional<webm::SeekableRecording> seekable;
  if (recording && webm::CanRewrite(fd)) {
    file.emplace(fd);
    seekable.emplace(frames ? *frames : own_frames);
  }
  while (std::optional<Chunk> chunk = chunks.Take()) {
    if (seekable) {
      for (std::string_view piece : seekable->Feed(*chunk)) {
        if (int err = writeAll(fd, piece)) return err;
      }
    } else {
      if (int err = writeAll(fd, *chunk)) return err;
      if (frames) frames->Feed(*chunk);
    }
    if (counts) {
      counts->bytes.fetch_add(static_cast<int64_t>(chunk->size()),
                              std::memory_order_relaxed);
      if (frames) {
        counts->frames.store(frames->frames(), std::memory_order_relaxed);
      }
    }
  }
  if (seekable) return finishRecording(*seekable, *file, fd);
  return 0;
}

namespace {

// What the status line shows, counted by the pump and the writer and told
// by the engine once it is set up. It outlives every task that counts.
struct RunFigures {
  std::atomic<int64_t> frames_read{0};
  WrittenCounts written;
  std::mutex engine_mu;
  std::shared_ptr<const VideoProgress> engine;

  ProgressFigures Sample(std::chrono::steady_clock::time_point start) {
    ProgressFigures f;
    f.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    f.frames_read = frames_read.load(std::memory_order_relaxed);
    f.frames_in_video = written.frames.load(std::memory_order_relaxed);
    f.bytes_written = written.bytes.load(std::memory_order_relaxed);
    std::shared_ptr<const VideoProgress> video;
    {
      std::lock_guard lock(engine_mu);
      video = engine;
    }
    if (!video) return f;
    if (int64_t n = video->frames.load(); n >= 0) f.frames_in_video = n;
    if (int64_t n = video->bytes.load(); n >= 0) f.bytes_written = n;
    if (int64_t us = video->time_us.load(); us >= 0) {
      f.video_time = std::chrono::milliseconds(us / 1000);
    }
    if (int64_t n = video->browsers.load(); n > 1) {
      f.browsers = n;
      f.browsers_working = video->browsers_working.load();
    }
    return f;
  }
};

// The input's tasks: the splitter and, for arrival times, the read-ahead.
// Stopped on every way out; a splitter still blocked in a read cannot be
// woken, so unless the input ended it is left to end with the process.
struct InputTasks {
  std::unique_ptr<PNGSplitter> splitter;
  std::unique_ptr<ReadAhead> ahead;
  bool ended = false;

  ~InputTasks() {
    if (!splitter) return;
    splitter->stop.Close();
    ahead.reset();
    if (ended) {
      splitter->task.join();
    } else {
      splitter->task.detach();
    }
  }
  void Start(std::unique_ptr<ByteReader> input,
             const std::shared_ptr<ByteBudget>& budget, bool read_ahead) {
    if (splitter) return;
    splitter = splitPNGFrames(std::move(input));
    if (read_ahead) {
      ahead =
          std::make_unique<ReadAhead>(splitter->images, splitter->stop, budget);
    }
  }
  std::optional<ByteView> Take(const base::Signal& halt) {
    return ahead ? ahead->Take(halt) : splitter->images.Take(halt);
  }
};

// A launched browser: its process and its connection, over its pipe.
// False when the launch failed.
bool launchBrowser(const RunDeps& deps, const LaunchObserver& on_launch,
                   std::unique_ptr<BrowserProcess>& browser,
                   HolderPtr& holder) {
  base::Result<LaunchedBrowser> launched = deps.launch();
  if (!launched.ok()) return false;
  browser = std::move(launched->process);
  holder = std::move(launched->browser);
  if (on_launch && browser) on_launch(browser->Pid());
  return true;
}

// Moves each image with a valid PNG header to `frames` until the input
// ends (true) or `halt` closes (false).
bool pumpFrames(InputTasks& input, base::Queue<FrameRecord>& frames,
                const base::Signal& halt, std::atomic<int64_t>& frames_read) {
  for (;;) {
    std::optional<ByteView> image = input.Take(halt);
    if (!image) return !halt.Closed();
    frames_read.fetch_add(1, std::memory_order_relaxed);
    base::Result<PNGDimensions> dims = getPNGDimensions(image->str());
    if (!dims.ok()) continue;
    FrameRecord frame;
    frame.data = std::move(*image);
    frame.metadata.deviceWidth = static_cast<double>(dims->width);
    frame.metadata.deviceHeight = static_cast<double>(dims->height);
    if (!frames.Put(std::move(frame), halt)) return false;
  }
}

// How the run ended, once the output is written.
RunOutcome outcome(const RunIO& io, int write_errno, WebMEncoding& encoding,
                   const WebMFrameCounter& video_frames, bool input_ended) {
  if (io.interrupt.Closed()) return RunOutcome::kInterrupted;
  // A reader that went away (EPIPE) wanted no more; any other failed write
  // lost the video, and saying so is the least the run owes.
  if (write_errno == EPIPE) return RunOutcome::kCompleted;
  if (write_errno != 0) {
    base::log::Errorf("webm encoder: write output: %s",
                      std::strerror(write_errno));
    return RunOutcome::kFailed;
  }
  // The engine may give up after the last image was queued; only its own
  // word tells that every frame reached the page.
  encoding.engine.join();
  warnOfMissingFrames(video_frames, encoding.frames_sent->load());
  if (input_ended && encoding.complete.Closed()) return RunOutcome::kCompleted;
  return RunOutcome::kFailed;
}

}  // namespace

RunOutcome Run(const RunDeps& deps, RunIO io, const LaunchObserver& on_launch) {
  // The status line and its figures come before every task, so that it is
  // stopped after them all and its figures outlive it.
  RunFigures figures;
  std::optional<StatusLine> status;
  if (io.progress) {
    status.emplace([&, start = std::chrono::steady_clock::now()] {
      return figures.Sample(start);
    });
  }
  auto failed = [&] {
    return io.interrupt.Closed() ? RunOutcome::kInterrupted
                                 : RunOutcome::kFailed;
  };
  // Clean-up runs in reverse order of what follows: join the writer and
  // the engine, close the browser-level connection, cancel the root
  // context, kill a launched browser, stop the input's tasks.
  InputTasks input;
  if (io.read_early) input.Start(std::move(io.input), io.budget, true);

  const bool pool = io.pool.size() > 1;
  // Attached: the address given. Launched: none, since the browser is
  // reached over its pipe, and its tabs over that connection.
  const std::string& addr = io.browser_ws_url;
  const bool launch = !pool && addr.empty();
  std::unique_ptr<BrowserProcess> browser;
  HolderPtr launched;
  if (launch && !launchBrowser(deps, on_launch, browser, launched)) {
    return failed();
  }
  // The process ends after the run: the browser's own end is not waited
  // for.
  base::Defer kill_browser([&] {
    if (browser) browser->KillWithoutWaiting();
  });

  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  base::Defer cancel([c = cancel_root] { c(); });
  // An interrupt ends the root context at once, so that a set-up step
  // waiting on the browser gives up too.
  base::Watch cancel_on_interrupt =
      io.interrupt.OnClose([c = cancel_root] { c(); });

  // A pool's engine dials its browsers itself, side by side.
  base::Result<HolderPtr> holder = pool     ? HolderPtr()
                                   : launch ? launched
                                            : deps.new_holder(root, addr);
  if (!holder.ok()) return failed();
  base::Defer close_holder([&] {
    if (!pool) deps.close_holder(*holder);
  });

  input.Start(std::move(io.input), io.budget, false);
  base::Queue<FrameRecord> frames(kFrameQueueCapacity);
  base::Result<WebMEncoding> encoding =
      pool ? deps.encode_pool(root, io.pool, frames)
           : deps.encode(root, *holder, addr, frames);
  if (!encoding.ok()) return failed();
  {
    std::lock_guard lock(figures.engine_mu);
    figures.engine = encoding->progress;
  }
  base::Defer join_engine([&] {
    // The teardown closes the hidden tab; waiting for it keeps an attached
    // browser clean. It is bounded by its own time limits.
    if (encoding->engine.joinable()) encoding->engine.join();
  });

  base::Signal writer_done = encoding->writer_done;
  std::atomic<int> write_errno{0};
  WebMFrameCounter video_frames;
  std::thread writer([&, chunks = encoding->chunks, fd = io.output_fd] {
    write_errno = WriteChunks(chunks, fd, writer_done, &video_frames,
                              &figures.written, encoding->recording);
  });
  base::Defer join_writer([&] {
    if (writer.joinable()) writer.join();
  });

  // The pump stops early when the writer ends before the input does (the
  // engine gave up, or the output closed) or when the run is interrupted.
  base::Signal halt;
  base::Watch halt_on_writer = writer_done.OnClose([halt] { halt.Close(); });
  base::Watch halt_on_interrupt =
      io.interrupt.OnClose([halt] { halt.Close(); });
  input.ended = pumpFrames(input, frames, halt, figures.frames_read);
  frames.Close();
  writer_done.Wait();
  writer.join();  // makes write_errno final
  // The output is written: the line's last figures are final, and what the
  // run still says goes below it.
  if (status) status->Stop(true);
  return outcome(io, write_errno.load(), *encoding, video_frames, input.ended);
}

}  // namespace encoder
