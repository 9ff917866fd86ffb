#include "encoder/webcodecs/mux_task.h"

#include <utility>

#include "base/log/log.h"
#include "base/task/context.h"
#include "base/task/defer.h"

namespace encoder::webcodecs {
namespace {

// A chunk's bytes as the budget counts them: its alpha's too.
int64_t chunkBytes(const PageMessage& m) {
  return static_cast<int64_t>(m.data.size() + (m.alpha ? m.alpha->size() : 0));
}

}  // namespace

MuxTask::MuxTask(Setup setup, base::Queue<Payload> payloads)
    : s_(std::move(setup)) {
  track_.frame_duration_ns = s_.frame_duration_ns;
  track_.codec = s_.codec;
  if (!s_.live) {
    s_.progress.frames = 0;
    s_.progress.bytes = 0;
  }
  task_ =
      std::thread([this, payloads = std::move(payloads)] { run(payloads); });
}

MuxTask::~MuxTask() { task_.join(); }

void MuxTask::run(base::Queue<Payload> payloads) {
  base::Defer end([&] {
    finish();
    done_.Close();
  });
  for (;;) {
    std::optional<Payload> payload;
    if (std::optional<std::chrono::steady_clock::time_point> deadline =
            audioDeadline()) {
      auto [ctx, cancel] =
          base::WithDeadline(base::Context::Background(), *deadline);
      payload = payloads.Take(ctx.Done());
      cancel();
      if (!payload && std::chrono::steady_clock::now() >= *deadline) {
        if (!audioTimedOut()) return;
        continue;
      }
    } else {
      payload = payloads.Take();
    }
    if (!payload) break;
    s_.activity.Touch();
    PageMessage m;
    if (!decodePageMessage(payload->text, m)) {
      if (s_.spread) {
        s_.lost(payload->member,
                base::Error::New("unreadable message from the page"));
        drop(payload->member);
        continue;
      }
      giveUp(base::Error::New("unreadable message from the page"));
      return;
    }
    if (!handle(m, payload->member)) return;
  }
  // The page is gone (its tab crashed or its connection closed) before its
  // last message: `end` still makes what was written a whole stream.
}

bool MuxTask::handle(PageMessage& m, int64_t member) {
  switch (m.kind) {
    case PageMessage::Kind::kAudioHead:
    case PageMessage::Kind::kAudioChunk:
    case PageMessage::Kind::kAudioEnd:
    case PageMessage::Kind::kAudioError:
      // Whichever browser holds the sound sends it, whole packets in time
      // order: they need no segment's commit.
      return onAudio(m);
    default:
      break;
  }
  if (s_.spread) return hold(m, member);
  switch (m.kind) {
    case PageMessage::Kind::kStart:
      track_.width = m.width;
      track_.height = m.height;
      track_.alpha = alpha_.load();
      return true;
    case PageMessage::Kind::kChunk:
      return onChunk(m);
    case PageMessage::Kind::kSegmentEnd:
      return onSegmentEnd(m);
    case PageMessage::Kind::kSkip:
      base::log::Warningf(
          "webm encoder: frame %d skipped, the page could not decode it: %s",
          m.index, m.text);
      return true;
    case PageMessage::Kind::kError:
      return giveUp(base::Error::New("video encoder: " + m.text));
    case PageMessage::Kind::kDone:
      return onDone(m);
    case PageMessage::Kind::kBack:
      return true;  // a lone page gives nothing back
    default:
      return true;
  }
}

bool MuxTask::beyondTheEnd(int64_t segment) const {
  const int64_t last = last_segment_.load();
  return last >= 0 && segment > last;
}

// Why a chunk cannot go into the track; empty when it can.
const char* MuxTask::misfit(const PageMessage& m) const {
  if (track_.width == 0) return "chunk before the start";
  // Every frame has both streams or none: an alpha stream with gaps would
  // not decode.
  if (m.alpha.has_value() != track_.alpha) {
    return track_.alpha ? "chunk without its alpha" : "unexpected alpha";
  }
  return nullptr;
}

bool MuxTask::onChunk(const PageMessage& m) {
  if (beyondTheEnd(m.segment)) return true;
  if (const char* why = misfit(m)) return giveUp(base::Error::New(why));
  return add(m);
}

bool MuxTask::add(const PageMessage& m) {
  if (!order_) {
    if (!canStart()) {
      PageMessage copy = m;
      wait(copy);
      return true;
    }
    startStream(m);
    if (!replay()) return false;
  }
  webm::Frame frame{m.timestamp_us, m.key, m.data};
  if (m.alpha) frame.alpha = *m.alpha;
  if (base::Error err = order_->Add(m.segment, frame)) {
    return giveUp(base::Wrap("mux", err), true);
  }
  account();
  return true;
}

// The track's colour is the first chunk's; segments that ended before it
// (without a frame) end now.
void MuxTask::startStream(const PageMessage& first) {
  if (first.colour) {
    track_.colour = webm::ColourFromWebCodecs(
        first.colour->primaries, first.colour->transfer, first.colour->matrix,
        first.colour->full_range);
  }
  if (opus_head_) track_.audio = webm::AudioTrack{*opus_head_};
  order_.emplace(s_.out, track_);
  for (int64_t s : early_ends_) (void)order_->EndSegment(s);
}

bool MuxTask::onSegmentEnd(const PageMessage& m) {
  if (beyondTheEnd(m.segment)) return true;
  // After the chunks that wait, not before them.
  if (!order_ && !canStart()) {
    PageMessage copy = m;
    wait(copy);
    return true;
  }
  if (!order_) {
    early_ends_.push_back(m.segment);
    return true;
  }
  // What was held for the segments after a cut will not be written.
  if (const int64_t last = last_segment_.load(); last >= 0) {
    order_->DropAfter(last);
  }
  if (base::Error err = order_->EndSegment(m.segment)) {
    return giveUp(base::Wrap("mux", err), true);
  }
  account();
  return true;
}

bool MuxTask::onDone(const PageMessage& m) {
  // The stream ends once the audio has: its last packets may still come.
  if (s_.audio && !audio_over_) {
    done_waits_ = m;
    return true;
  }
  if (!order_ && !waiting_.empty()) {
    // The audio ended without a packet: the video starts without it.
    if (!replay()) return false;
  }
  if (order_) {
    if (const int64_t last = last_segment_.load(); last >= 0) {
      order_->DropAfter(last);
    }
    finished_ = true;
    if (base::Error err = order_->Finish(s_.store.EndTimeUs())) {
      return giveUp(base::Wrap("mux", err), true);
    }
    if (base::Error err = s_.out.Flush()) {
      return giveUp(base::Wrap("mux", err), true);
    }
    result_.in_video = order_->frames();
    account();
  }
  result_.accepted = m.accepted;
  result_.skipped = m.skipped;
  result_.done = true;
  return false;
}

// Several browsers: each message waits with its browser's segment, which
// a lost browser's never ends.
bool MuxTask::hold(PageMessage& m, int64_t member) {
  switch (m.kind) {
    case PageMessage::Kind::kStart:
      if (track_.width == 0) {
        track_.width = m.width;
        track_.height = m.height;
        track_.alpha = alpha_.load();
      }
      return true;
    case PageMessage::Kind::kChunk:
    case PageMessage::Kind::kSkip: {
      if (beyondTheEnd(m.segment)) return true;
      const char* why =
          m.kind == PageMessage::Kind::kChunk ? misfit(m) : nullptr;
      if (why) {
        s_.lost(member, base::Error::New(why));
        drop(member);
        return true;
      }
      Unfinished& u = unfinished_[{member, m.segment}];
      const int64_t bytes = chunkBytes(m);
      u.bytes += bytes;
      unfinished_bytes_ += bytes;
      if (bytes > 0) s_.budget.Add(static_cast<size_t>(bytes));
      (m.kind == PageMessage::Kind::kChunk ? u.chunks : u.skips)
          .push_back(std::move(m));
      return true;
    }
    case PageMessage::Kind::kSegmentEnd:
      return commitSegment(m, member);
    case PageMessage::Kind::kError:
      s_.lost(member, base::Error::New("video encoder: " + m.text));
      drop(member);
      return true;
    case PageMessage::Kind::kDone:
      return true;  // the stream ends once every segment is committed
    case PageMessage::Kind::kBack:
      // What it sent of the segment is not written; another encoding of it
      // may follow, from it or another browser.
      if (auto it = unfinished_.find({member, m.segment});
          it != unfinished_.end()) {
        release(it->second.bytes);
        unfinished_.erase(it);
      }
      return true;
    default:
      return true;
  }
}

bool MuxTask::commitSegment(const PageMessage& m, int64_t member) {
  Unfinished u;
  if (auto it = unfinished_.find({member, m.segment});
      it != unfinished_.end()) {
    u = std::move(it->second);
    unfinished_.erase(it);
    release(u.bytes);
  }
  if (beyondTheEnd(m.segment) || !s_.commit(m.segment, member)) return true;
  // What a lost browser sent of this segment will not be written.
  for (auto it = unfinished_.begin(); it != unfinished_.end();) {
    if (it->first.second == m.segment) {
      release(it->second.bytes);
      it = unfinished_.erase(it);
    } else {
      ++it;
    }
  }
  for (const PageMessage& c : u.chunks) {
    if (!add(c)) return false;
  }
  for (const PageMessage& k : u.skips) {
    base::log::Warningf(
        "webm encoder: frame %d skipped, the page could not decode it: %s",
        k.index, k.text);
  }
  accepted_ += m.frames;
  skipped_ += static_cast<int64_t>(u.skips.size());
  if (!onSegmentEnd(m)) return false;
  s_.forget(m.segment);
  if (!s_.all_committed()) return true;
  PageMessage done;
  done.kind = PageMessage::Kind::kDone;
  done.accepted = accepted_;
  done.skipped = skipped_;
  return onDone(done);
}

void MuxTask::drop(int64_t member) {
  for (auto it = unfinished_.begin(); it != unfinished_.end();) {
    if (it->first.first == member) {
      release(it->second.bytes);
      it = unfinished_.erase(it);
    } else {
      ++it;
    }
  }
}

void MuxTask::release(int64_t bytes) {
  if (bytes <= 0) return;
  unfinished_bytes_ -= bytes;
  s_.budget.Release(static_cast<size_t>(bytes));
  if (s_.changed) s_.changed();
}

void MuxTask::account() {
  if (!order_) return;
  const int64_t held = order_->held_bytes();
  const int64_t writing = order_->current();
  bool changed = writing != writing_.load() || held < counted_;
  if (held > counted_) s_.budget.Add(static_cast<size_t>(held - counted_));
  if (held < counted_) s_.budget.Release(static_cast<size_t>(counted_ - held));
  counted_ = held;
  writing_ = writing;
  if (order_->frames() > 0) s_.progress.time_us = order_->last_us();
  if (s_.audio) {
    s_.audio->VideoAt(std::max(order_->last_us(), order_->audio_wanted_us()));
  }
  if (!s_.live) s_.progress.frames = order_->frames();
  if (changed && s_.changed) s_.changed();
}

bool MuxTask::giveUp(const base::Error& err, bool mux_failed) {
  // A muxer that failed keeps the prefix it wrote; anything else still
  // finishes the stream, on the way out.
  if (mux_failed) finished_ = true;
  s_.failure.Report(base::Error::New(
      err.text() + (mux_failed ? " (the video ends as it was written)" : "")));
  return false;
}

bool MuxTask::canStart() const {
  return !s_.audio || opus_head_.has_value() || audio_over_;
}

void MuxTask::wait(PageMessage& m) {
  const int64_t bytes = chunkBytes(m);
  waiting_bytes_ += bytes;
  if (bytes > 0) s_.budget.Add(static_cast<size_t>(bytes));
  waiting_.push_back(std::move(m));
}

void MuxTask::releaseWaiting() {
  waiting_.clear();
  if (waiting_bytes_ > 0) {
    s_.budget.Release(static_cast<size_t>(waiting_bytes_));
    waiting_bytes_ = 0;
    if (s_.changed) s_.changed();
  }
}

bool MuxTask::replay() {
  std::vector<PageMessage> waited = std::move(waiting_);
  releaseWaiting();
  for (const PageMessage& m : waited) {
    bool ok = true;
    switch (m.kind) {
      case PageMessage::Kind::kChunk:
        ok = add(m);
        break;
      case PageMessage::Kind::kSegmentEnd:
        ok = onSegmentEnd(m);
        break;
      case PageMessage::Kind::kAudioChunk:
      case PageMessage::Kind::kAudioEnd:
        if (!order_) {
          // Before the video's first chunk, still.
          PageMessage copy = m;
          wait(copy);
        } else {
          ok = m.kind == PageMessage::Kind::kAudioChunk ? onAudioChunk(m)
                                                        : onAudioEnd(m);
        }
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool MuxTask::onAudio(PageMessage& m) {
  if (!s_.audio) return giveUp(base::Error::New("unexpected audio"));
  switch (m.kind) {
    case PageMessage::Kind::kAudioHead:
      // A browser that takes the audio over sends its own: the track keeps
      // the first.
      if (opus_head_ || audio_over_) return true;
      if (webm::OpusCodecDelayNs(m.data) <= 0) {
        return giveUp(
            base::Error::New("audio " + s_.audio->source().path() +
                             ": the browser's encoder gave no OpusHead"));
      }
      opus_head_ = m.data;
      codec_delay_ns_ = webm::OpusCodecDelayNs(m.data);
      // The first frame that waited starts the stream.
      return replay();
    case PageMessage::Kind::kAudioChunk:
      if (!order_) {
        if (!audio_over_) wait(m);
        return true;
      }
      return onAudioChunk(m);
    case PageMessage::Kind::kAudioEnd:
      if (!order_ && opus_head_ && !audio_over_) {
        wait(m);
        return true;
      }
      return onAudioEnd(m);
    case PageMessage::Kind::kAudioError:
      return giveUp(base::Error::New("audio " + s_.audio->source().path() +
                                     ": " + m.text));
    default:
      return true;
  }
}

bool MuxTask::onAudioChunk(const PageMessage& m) {
  // Packets before the end of those received are a new holder's pre-roll,
  // encoded again only to settle its encoder. The browser's packet times
  // stray by a microsecond from 20 ms apart, so a packet counts as received
  // once its middle is.
  if (!order_ || audio_over_ ||
      m.timestamp_us + m.duration_us / 2 <= audio_end_us_) {
    return true;
  }
  if (base::Error err =
          order_->AddAudio({m.timestamp_us, m.data, m.duration_us})) {
    return giveUp(base::Wrap("mux", err), true);
  }
  audio_end_us_ = m.timestamp_us + m.duration_us;
  s_.audio->Received(audio_end_us_);
  account();
  return true;
}

// The input's samples end at the message's time: what the last packet
// holds past it (the encoder's padding) is not played.
bool MuxTask::onAudioEnd(const PageMessage& m) {
  if (audio_over_) return true;
  const int64_t padding_ns = std::max<int64_t>(
      0, audio_end_us_ * 1000 - codec_delay_ns_ - m.timestamp_us * 1000);
  return endAudio(audio_end_us_ > 0 ? padding_ns : 0);
}

bool MuxTask::endAudio(int64_t padding_ns) {
  audio_over_ = true;
  s_.audio->Ended();
  if (order_) {
    if (base::Error err = order_->EndAudio(padding_ns)) {
      return giveUp(base::Wrap("mux", err), true);
    }
    account();
  } else if (!waiting_.empty() && !replay()) {
    return false;
  }
  if (done_waits_) {
    PageMessage done = std::move(*done_waits_);
    done_waits_.reset();
    return onDone(done);
  }
  return true;
}

std::optional<std::chrono::steady_clock::time_point> MuxTask::audioDeadline() {
  bool waits = false;
  if (s_.audio && !audio_over_ && !finished_) {
    waits =
        done_waits_.has_value() || (order_ ? order_->audio_wanted_us() >= 0
                                           : !opus_head_ && !waiting_.empty());
  }
  if (!waits) {
    audio_wait_since_.reset();
    return std::nullopt;
  }
  if (!audio_wait_since_) audio_wait_since_ = std::chrono::steady_clock::now();
  const bool decoding =
      !opus_head_ && s_.audio->source().kind() == AudioSource::Kind::kFile;
  return *audio_wait_since_ + (decoding ? s_.audio_decode_wait : s_.audio_wait);
}

bool MuxTask::audioTimedOut() {
  const int64_t at = order_ ? order_->last_us() : 0;
  base::log::Warningf(
      "webm encoder: the audio of %s did not come in time; its track ends at "
      "%.3f s and the video goes on",
      s_.audio->source().path(), static_cast<double>(at) / 1e6);
  audio_wait_since_.reset();
  return endAudio(0);
}

void MuxTask::finish() {
  if (order_ && !finished_) {
    finished_ = true;
    // Cut short: the video ends with the frames written, not those read.
    (void)order_->Finish(s_.store.EndAfterUs(order_->last_us()));
    (void)s_.out.Flush();
    account();
  }
  // Nothing held is written any more.
  unfinished_.clear();
  releaseWaiting();
  release(unfinished_bytes_);
  if (counted_ > 0) {
    s_.budget.Release(static_cast<size_t>(counted_));
    counted_ = 0;
    if (s_.changed) s_.changed();
  }
}

}  // namespace encoder::webcodecs
