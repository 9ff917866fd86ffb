// The muxing task: takes the page's messages in the order they came and
// writes the key-frame segments, in order, through a SegmentOrder. Every
// way out finishes the stream with what was written (the open cluster; in a
// file the Cues and Duration too), but a muxer's own failure, which leaves
// the prefix it wrote. It ends after the page's last message, at a failure,
// which it reports to the run, or when `payloads` ends because the page is
// gone or its session was torn down.
//
// Threads: a task of its own, started by the constructor and joined by the
// destructor, so that its result outlives it; its owner ends `payloads`
// first (the producer, the page session's binding reader, closes it).
// SetAlpha comes before the page starts; EndAfter and the getters may be
// called from any thread; Result() once Done() has closed.
#ifndef ENCODER_WEBCODECS_MUX_TASK_H_
#define ENCODER_WEBCODECS_MUX_TASK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/input/byte_budget.h"
#include "encoder/page/encoding.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/audio_feed.h"
#include "encoder/webcodecs/failure.h"
#include "encoder/webcodecs/frame_store.h"
#include "encoder/webcodecs/messages.h"
#include "encoder/webcodecs/outputs.h"
#include "encoder/webm/segment_order.h"

namespace encoder::webcodecs {

// One message of the page, and the browser of the run that sent it.
struct Payload {
  Payload() = default;
  // A lone browser's message.
  Payload(std::string t) : text(std::move(t)) {}  // NOLINT(runtime/explicit)
  int64_t member = 0;
  std::string text;
};

// What the muxing task found.
struct MuxResult {
  bool done = false;  // the page's last message came and the stream is whole
  int64_t accepted = 0, skipped = 0;
  int64_t in_video = 0;
};

// How long the video waits for its audio (its first packet, or one it
// must follow) before the audio track ends there, with a warning, and the
// video goes on. A compressed file's first packet comes after the browser
// decoded it whole, which takes longer.
inline constexpr std::chrono::seconds kAudioWait{10};
inline constexpr std::chrono::seconds kAudioDecodeWait{60};

class MuxTask {
 public:
  struct Setup {
    MuxOutput& out;
    const FrameStore& store;  // the video's end
    ByteBudget& budget;       // counts the segments held for later
    Activity& activity;
    RunFailure& failure;
    VideoProgress& progress;
    // A live stream's frames and bytes are counted by the run's writer.
    bool live = true;
    int64_t frame_duration_ns = 0;  // 0: frames have no fixed duration
    webm::VideoCodec codec = webm::VideoCodec::kVP9;
    // The segment being written changed, or held bytes were let go.
    std::function<void()> changed;
    // Several browsers: a segment's chunks wait for its end message, and
    // go out only if `commit` says the segment is still the sender's, so
    // that a segment encoded again after its browser was lost is written
    // once. The frames of a written segment are then let go (`forget`), and
    // the stream ends once `all_committed`. A page's own error loses its
    // browser (`lost`) instead of the run.
    bool spread = false;
    std::function<bool(int64_t segment, int64_t member)> commit;
    std::function<bool()> all_committed;
    std::function<void(int64_t segment)> forget;
    std::function<void(int64_t member, const base::Error&)> lost;
    // The run's sound, which the page encodes beside the video; none
    // without. The stream starts once its encoder's OpusHead came, and the
    // video waits for the audio that goes before it, kAudioWait at most.
    AudioFeed* audio = nullptr;
    // How long the video waits for its audio (kAudioWait, and
    // kAudioDecodeWait for a compressed file's first packet).
    std::chrono::milliseconds audio_wait = kAudioWait;
    std::chrono::milliseconds audio_decode_wait = kAudioDecodeWait;
  };
  MuxTask(Setup setup, base::Queue<Payload> payloads);
  ~MuxTask();
  MuxTask(const MuxTask&) = delete;
  MuxTask& operator=(const MuxTask&) = delete;

  // The run encodes alpha: every chunk must carry its alpha chunk.
  void SetAlpha(bool alpha) { alpha_ = alpha; }
  // The input was cut in `segment`: the stream ends with it, and what the
  // page sends of later segments is dropped.
  void EndAfter(int64_t segment) { last_segment_ = segment; }
  // The segment being written now.
  int64_t Writing() const { return writing_.load(); }
  const base::Signal& Done() const { return done_; }
  const MuxResult& Result() const { return result_; }

 private:
  void run(base::Queue<Payload> payloads);
  // False once the task is to end.
  bool handle(PageMessage& m, int64_t member);
  // With `spread`: what a browser sent of a segment not yet ended.
  struct Unfinished {
    std::vector<PageMessage> chunks, skips;
    int64_t bytes = 0;
  };
  bool hold(PageMessage& m, int64_t member);
  bool commitSegment(const PageMessage& m, int64_t member);
  bool add(const PageMessage& m);
  void drop(int64_t member);
  void release(int64_t bytes);
  const char* misfit(const PageMessage& m) const;
  bool onChunk(const PageMessage& m);
  bool onSegmentEnd(const PageMessage& m);
  bool onDone(const PageMessage& m);
  // The sound's messages.
  bool onAudio(PageMessage& m);
  bool onAudioChunk(const PageMessage& m);
  bool onAudioEnd(const PageMessage& m);
  // Whether the stream can start: the OpusHead came, or the audio ended
  // without one.
  bool canStart() const;
  // Holds `m` until the stream can start; lets go of what waited.
  void wait(PageMessage& m);
  void releaseWaiting();
  // Passes on what waited, in the order it came.
  bool replay();
  // Whether the video waits for the audio now, and since when.
  std::optional<std::chrono::steady_clock::time_point> audioDeadline();
  // The audio took too long: its track ends, the video goes on.
  bool audioTimedOut();
  bool endAudio(int64_t padding_ns);
  bool beyondTheEnd(int64_t segment) const;
  void startStream(const PageMessage& first);
  // After a change to the order: the budget, the progress, the server.
  void account();
  bool giveUp(const base::Error& err, bool mux_failed = false);
  void finish();

  Setup s_;
  std::atomic<bool> alpha_{false};
  std::atomic<int64_t> last_segment_{-1};  // -1: not cut
  std::atomic<int64_t> writing_{0};
  webm::TrackInfo track_;
  std::optional<webm::SegmentOrder> order_;
  std::vector<int64_t> early_ends_;  // segments ended before the first chunk
  bool finished_ = false;            // or the muxer failed
  int64_t counted_ = 0;              // held bytes counted in the budget
  std::map<std::pair<int64_t, int64_t>, Unfinished> unfinished_;  // spread
  int64_t unfinished_bytes_ = 0;        // counted in the budget too
  int64_t accepted_ = 0, skipped_ = 0;  // spread: of committed segments
  // The sound: its encoder's head, whether its track ended, where the
  // packets received end; what waits for the stream to start (counted in
  // the budget); a last message that waits for the audio's end; since when
  // the video waits for the audio.
  std::optional<std::string> opus_head_;
  bool audio_over_ = false;
  int64_t audio_end_us_ = 0;
  int64_t codec_delay_ns_ = 0;
  std::vector<PageMessage> waiting_;
  int64_t waiting_bytes_ = 0;
  std::optional<PageMessage> done_waits_;
  std::optional<std::chrono::steady_clock::time_point> audio_wait_since_;
  MuxResult result_;
  base::Signal done_;
  std::thread task_;
};

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_MUX_TASK_H_
