// The frame server: answers the tab's paused requests (Fetch.requestPaused)
// from the frames the run has read. The page's own address gets the page;
// a claim of a segment gets the next segment's number (204 once the input
// has no more), so that the page's encoder slots share the segments; frame
// n of segment s gets that frame (204 past the segment's end), and the
// segment's number of frames once that is known; anything else fails, so
// that the tab reaches nothing but the encoder.
//
// With several browsers a claimed segment whose next frame the full budget
// keeps from being read, while a lost browser's segment waits to be encoded
// again, goes back: its requests are answered 409, and the page claims
// again (see giveBack).
//
// A request that cannot be answered yet is parked until Poke: its frame or
// segment has not been read, more than kOutputWaitingLimit of encoded
// output waits to be written, or the run's byte budget is full and the
// frame is for a later segment than the one being written. Frames of the
// segment being written are always served, so that a full budget cannot
// stop the one segment that would drain it.
//
// Threads: Handle and RetryParked run on the page sessions' request
// threads, Poke and the rest on any thread. Replies go out through the
// RequestReplies of the session that asked, never under the server's lock.
#ifndef ENCODER_WEBCODECS_FRAME_SERVER_H_
#define ENCODER_WEBCODECS_FRAME_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task/error.h"
#include "base/task/signal.h"
#include "encoder/input/byte_budget.h"
#include "encoder/webcodecs/activity.h"
#include "encoder/webcodecs/audio_feed.h"
#include "encoder/webcodecs/frame_store.h"
#include "encoder/webcodecs/outputs.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder::webcodecs {

// The page's address, and its segments' and frames' under it. Nothing
// answers it but the encoder: the name cannot resolve, and every other
// request of the tab fails.
inline constexpr char kPageURL[] = "https://oxl-encoder.invalid/";
inline constexpr char kSegmentURL[] = "https://oxl-encoder.invalid/segment";
inline constexpr char kFrameURL[] = "https://oxl-encoder.invalid/frame/";
// The sound, with a run that has it: "claim", "pcm/<frame>", "file" and
// "pace/<us>" under it (see AudioFeed and page_script.h).
inline constexpr char kAudioURL[] = "https://oxl-encoder.invalid/audio/";

// While more encoded output than this waits to be written, frame requests
// wait too, and with them the page.
inline constexpr size_t kOutputWaitingLimit = size_t{1} << 20;

// What a request under kAudioURL asks for.
enum class AudioAsk { kNone, kClaim, kPCM, kFile, kPace };

// The frame a reply carries: a frame that cannot be sent is handed back to
// FrameServer::FrameNotSent with it.
struct FrameSent {
  int64_t index = -1;  // -1: the reply carries none
  int64_t time_us = 0;
};

// How a session sends the server's answers to its tab.
class RequestReplies {
 public:
  virtual ~RequestReplies() = default;
  virtual void Fulfill(brpclient::fetch::FulfillRequestArgs args,
                       FrameSent frame) = 0;
  virtual void Fail(std::string request_id) = 0;
  // Which browser of the run asks: the segments it claims are its own.
  virtual int64_t Member() const { return 0; }
  // It asked for something.
  virtual void Touched() {}
};

class FrameServer {
 public:
  struct Sources {
    FrameStore& store;
    const MuxOutput& output;
    const ByteBudget& budget;
    Activity& activity;
    // The segment the muxer writes now; later ones wait while the budget
    // is full.
    std::function<int64_t()> writing;
    // Frame `index` of `segment` could not be sent: the input was cut
    // there.
    std::function<void(int64_t index, int64_t segment, const base::Error&)> cut;
    // Several browsers share the segments: a claimed segment stays its
    // browser's until it is committed whole, and goes back to the others
    // when that browser is lost. Claims wait while a segment may still
    // come back, and end (204) only once every segment is committed.
    bool spread = false;
    // The run's sound, or none.
    AudioFeed* audio = nullptr;
  };
  explicit FrameServer(Sources sources);

  void Handle(RequestReplies& from,
              const brpclient::fetch::RequestPausedReply& ev);
  // Answers the parked requests that can be answered now.
  void RetryParked();
  // Closed by the next Poke: the request threads wait on it beside their
  // subscriptions, and then retry what is parked.
  base::Signal Wakeup() const;
  // Something a parked request may wait for has changed.
  void Poke();
  // Frames are held back for the output's sake, through no fault of the
  // page's.
  bool HeldBack() const;
  // The reply carrying `frame` to `request_id` could not be sent (a frame
  // too large for the connection): the input ends before the frame, and the
  // run is told. Returns the answer to send instead: the segment's end.
  brpclient::fetch::FulfillRequestArgs FrameNotSent(
      const std::string& request_id, FrameSent frame, const base::Error& err);

  // With `spread`: whether `segment` is still `member`'s, which then gives
  // it up as whole: only the first whole encoding of a segment is written.
  bool Commit(int64_t segment, int64_t member);
  // With `spread`: `member` is lost. Its parked requests are dropped, later
  // ones fail, and the segments it held go back, lowest first, to whoever
  // claims next. Returns those segments.
  std::vector<int64_t> Lost(int64_t member);
  // With `spread`: the input is over and every segment is committed.
  bool AllCommitted();
  // With `spread`: `member` waits for a frame from here, or holds no
  // segment and waits for a claim or for nothing; either way its silence
  // is not its fault.
  bool Waiting(int64_t member);

 private:
  struct Parked {
    RequestReplies* from = nullptr;
    std::string id;
    bool claim = false;  // else frame n of segment, or the sound's
    int64_t segment = 0, n = 0;
    int64_t holding = -1;  // a claim's segment that its slot still encodes
    AudioAsk audio = AudioAsk::kNone;
    int64_t at = 0;  // kPCM's frame, kPace's time
  };
  struct Reply {
    RequestReplies* from;
    brpclient::fetch::FulfillRequestArgs args;
    FrameSent frame;
  };

  // Adds p's reply to `out`; false while it cannot be answered.
  bool answer(const Parked& p, std::vector<Reply>& out);
  bool answerClaim(const Parked& p, std::vector<Reply>& out);
  bool answerAudio(const Parked& p, std::vector<Reply>& out);
  // Whether `member`'s segment goes back to be handed out again, for its
  // frame that cannot be read now.
  bool giveBack(int64_t segment, int64_t member);
  static void send(std::vector<Reply>& replies);

  Sources src_;
  std::string page_body_;  // base64 of the page
  std::mutex mu_;
  std::vector<Parked> parked_;  // in the order they came
  int64_t parked_claims_ = 0;
  int64_t next_segment_ = 0;  // the next to hand out
  // With `spread`: who holds each segment handed out and not committed;
  // segments to hand out again, lowest first; the browsers lost.
  std::map<int64_t, int64_t> claimed_;
  std::set<int64_t> redo_;
  std::set<int64_t> lost_;
  // Segments given back, and whose: that browser's requests for them are
  // answered 409 until it claims one of them again.
  std::set<std::pair<int64_t, int64_t>> given_back_;
  bool gave_back_ = false;  // since the last pass over the parked
  mutable std::mutex wake_mu_;
  base::Signal wake_;
};

// "<segment>/<n>", both plain decimal numbers of at most 12 digits.
bool parseFramePath(std::string_view rest, int64_t& segment, int64_t& n);
// kSegmentURL, or kSegmentURL + "?holding=<segment>" from a slot that still
// encodes that segment (-1 without).
bool parseClaim(std::string_view url, int64_t& holding);
// What under kAudioURL asks for; false for anything else.
bool parseAudioPath(std::string_view rest, AudioAsk& ask, int64_t& at);

}  // namespace encoder::webcodecs

#endif  // ENCODER_WEBCODECS_FRAME_SERVER_H_
