#include "encoder/webcodecs/mux_task.h"

#include <utility>

#include "base/log/log.h"
#include "base/task/defer.h"

namespace encoder::webcodecs {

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
  while (std::optional<Payload> payload = payloads.Take()) {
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
  }
  return true;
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
  if (!order_) startStream(m);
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
  order_.emplace(s_.out, track_);
  for (int64_t s : early_ends_) (void)order_->EndSegment(s);
}

bool MuxTask::onSegmentEnd(const PageMessage& m) {
  if (beyondTheEnd(m.segment)) return true;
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
      const int64_t bytes =
          static_cast<int64_t>(m.data.size() + (m.alpha ? m.alpha->size() : 0));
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
  }
  return true;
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
  release(unfinished_bytes_);
  if (counted_ > 0) {
    s_.budget.Release(static_cast<size_t>(counted_));
    counted_ = 0;
    if (s_.changed) s_.changed();
  }
}

}  // namespace encoder::webcodecs
