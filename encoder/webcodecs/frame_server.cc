#include "encoder/webcodecs/frame_server.h"

#include "encoder/page/base64.h"

namespace encoder::webcodecs {
namespace {

constexpr std::string_view kPageHTML =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>oxl-encoder</title>";

// A frame, or the sound, as a response body: its base64 encoded once,
// straight into the outgoing message. Holds the bytes until the reply has
// been sent.
brpclient::RawJSONWriter base64Body(const ByteView& image) {
  brpclient::RawJSONWriter w;
  // The 2 is for the quotes: a 3000-byte image gives 4000 base64 characters, so 4002. Base64 needs
  // no JSON escaping.
  w.size_hint = Base64EncodedLen(image.size()) + 2;
  w.write = [image](std::string& out) {
    out.push_back('"');
    AppendBase64(out, image.data(), image.size());
    out.push_back('"');
  };
  return w;
}

brpclient::fetch::FulfillRequestArgs status(const std::string& id, int code) {
  brpclient::fetch::FulfillRequestArgs args;
  args.requestId = id;
  args.responseCode = code;
  return args;
}

bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 12) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

bool parseFramePath(std::string_view rest, int64_t& segment, int64_t& n) {
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return parseNumber(rest.substr(0, slash), segment) &&
         parseNumber(rest.substr(slash + 1), n);
}

bool parseAudioPath(std::string_view rest, AudioAsk& ask, int64_t& at) {
  at = 0;
  constexpr std::string_view kPCM = "pcm/", kPace = "pace/";
  if (rest == "claim") {
    ask = AudioAsk::kClaim;
  } else if (rest == "file") {
    ask = AudioAsk::kFile;
  } else if (rest.substr(0, kPCM.size()) == kPCM) {
    ask = AudioAsk::kPCM;
    return parseNumber(rest.substr(kPCM.size()), at);
  } else if (rest.substr(0, kPace.size()) == kPace) {
    ask = AudioAsk::kPace;
    return parseNumber(rest.substr(kPace.size()), at);
  } else {
    return false;
  }
  return true;
}

bool parseClaim(std::string_view url, int64_t& holding) {
  const std::string_view segment = kSegmentURL;
  holding = -1;
  if (url == segment) return true;
  constexpr std::string_view kHolding = "?holding=";
  if (url.substr(0, segment.size()) != segment) return false;
  url.remove_prefix(segment.size());
  return url.substr(0, kHolding.size()) == kHolding &&
         parseNumber(url.substr(kHolding.size()), holding);
}

FrameServer::FrameServer(Sources sources) : src_(std::move(sources)) {
  AppendBase64(page_body_, reinterpret_cast<const uint8_t*>(kPageHTML.data()),
               kPageHTML.size());
}

void FrameServer::Handle(RequestReplies& from,
                         const brpclient::fetch::RequestPausedReply& ev) {
  const std::string_view url = ev.url;
  const std::string_view frames = kFrameURL;
  if (ev.method == "GET" && url == kPageURL) {
    brpclient::fetch::FulfillRequestArgs args = status(ev.requestId, 200);
    args.responseHeaders = {{"Content-Type", "text/html; charset=utf-8"}};
    args.body = page_body_;
    from.Fulfill(std::move(args), {});
    return;
  }
  Parked p{&from, ev.requestId};
  const bool claim = ev.method == "GET" && parseClaim(url, p.holding);
  const bool frame = ev.method == "GET" &&
                     url.substr(0, frames.size()) == frames &&
                     parseFramePath(url.substr(frames.size()), p.segment, p.n);
  const std::string_view audio = kAudioURL;
  const bool sound = !claim && !frame && src_.audio && ev.method == "GET" &&
                     url.substr(0, audio.size()) == audio &&
                     parseAudioPath(url.substr(audio.size()), p.audio, p.at);
  if (!sound) p.audio = AudioAsk::kNone;
  if (!claim && !frame && !sound) {
    from.Fail(ev.requestId);
    return;
  }
  p.claim = claim;
  src_.activity.Touch();
  from.Touched();
  std::vector<Reply> replies;
  bool lost = false, gave_back = false;
  {
    std::lock_guard lock(mu_);
    lost = lost_.count(from.Member()) > 0;
    // Claims are answered in the order they came.
    if (!lost && ((claim && parked_claims_ > 0) || !answer(p, replies))) {
      parked_claims_ += claim;
      parked_.push_back(std::move(p));
    }
    gave_back = std::exchange(gave_back_, false);
  }
  if (lost) from.Fail(ev.requestId);
  send(replies);
  if (gave_back) Poke();
}

void FrameServer::RetryParked() {
  std::vector<Reply> replies;
  bool gave_back = false;
  {
    std::lock_guard lock(mu_);
    std::vector<Parked> still;
    for (Parked& p : parked_) {
      if (!answer(p, replies)) {
        still.push_back(std::move(p));
      } else {
        parked_claims_ -= p.claim;
      }
    }
    parked_ = std::move(still);
    gave_back = std::exchange(gave_back_, false);
  }
  send(replies);
  // The holder's other requests for it, parked before, are answered too.
  if (gave_back) Poke();
}

base::Signal FrameServer::Wakeup() const {
  std::lock_guard lock(wake_mu_);
  return wake_;
}

// Closes the current signal and puts a fresh one in its place. A waiter must fetch Wakeup() before
// it retries, or a Poke in between goes unnoticed.
void FrameServer::Poke() {
  std::lock_guard lock(wake_mu_);
  wake_.Close();
  wake_ = base::Signal();
}

bool FrameServer::HeldBack() const {
  return src_.output.Waiting() > kOutputWaitingLimit;
}

bool FrameServer::answer(const Parked& p, std::vector<Reply>& out) {
  if (p.claim) return answerClaim(p, out);
  if (p.audio != AudioAsk::kNone) return answerAudio(p, out);
  const int64_t member = p.from->Member();
  if (given_back_.count({member, p.segment})) {
    out.push_back({p.from, status(p.id, 409), {}});
    return true;
  }
  if (HeldBack()) return false;
  // A segment given back waits for a claim, which only a slot that gets
  // its frames can make.
  if (src_.budget.Full() && p.segment > src_.writing() && redo_.empty()) {
    return false;
  }
  FrameStore::Answer a = src_.store.Take(p.segment, p.n);
  FrameSent frame;
  brpclient::fetch::FulfillRequestArgs args = status(p.id, 200);
  switch (a.kind) {
    case FrameStore::Answer::kWait:
      if (!giveBack(p.segment, member)) return false;
      args.responseCode = 409;
      break;
    case FrameStore::Answer::kEnd:
      args.responseCode = 204;
      break;
    case FrameStore::Answer::kGone:
      args.responseCode = 404;
      break;
    case FrameStore::Answer::kFrame:
      args.responseHeaders = {
          {"Content-Type", "image/png"},
          {"Cache-Control", "no-store"},
          {"X-Frame-Index", std::to_string(a.index)},
          {"X-Frame-Time", std::to_string(a.time_us)},
      };
      if (a.segment_frames >= 0) {
        args.responseHeaders.push_back(
            {"X-Segment-Frames", std::to_string(a.segment_frames)});
      }
      args.rawBody = base64Body(a.frame.data);
      frame = {a.index, a.time_us};
      break;
  }
  out.push_back({p.from, std::move(args), frame});
  return true;
}

// A frame not read yet, while the budget is full, will not be read until
// the segment written next is whole (only its frames go past the budget).
// Its holder waits for it; when a lost browser's segment waits to be
// encoded again meanwhile, and no slot is free for it, every slot may be
// waiting so. The segment then goes back, to be handed out again after
// the one waiting, and its holder's slot takes that one.
bool FrameServer::giveBack(int64_t segment, int64_t member) {
  if (!src_.spread || redo_.empty() || !src_.budget.Full() ||
      segment == src_.writing()) {
    return false;
  }
  auto it = claimed_.find(segment);
  if (it == claimed_.end() || it->second != member) return false;
  claimed_.erase(it);
  redo_.insert(segment);
  given_back_.insert({member, segment});
  gave_back_ = true;
  return true;
}

// A segment to encode again goes to a slot that holds none first: one that
// claims while it still encodes its own (it claims as soon as it has asked
// for all of that one's frames) would take it up only after that one, and
// that one's frames may wait on the budget that the redo must free.
bool FrameServer::answerClaim(const Parked& p, std::vector<Reply>& out) {
  int64_t segment = -1;
  auto held = claimed_.find(p.holding);
  const bool holds = held != claimed_.end() && held->second == p.from->Member();
  if (!redo_.empty() && !holds) {
    segment = *redo_.begin();
    redo_.erase(redo_.begin());
    given_back_.erase({p.from->Member(), segment});
  } else {
    const std::optional<bool> exists = src_.store.SegmentExists(next_segment_);
    if (!exists) return false;
    if (*exists) {
      segment = next_segment_++;
    } else if (!claimed_.empty() || !redo_.empty()) {
      return false;  // a lost browser may yet give one back
    }
  }
  brpclient::fetch::FulfillRequestArgs args = status(p.id, 204);
  if (segment >= 0) {
    if (src_.spread) claimed_[segment] = p.from->Member();
    args.responseCode = 200;
    args.responseHeaders = {{"Cache-Control", "no-store"},
                            {"X-Segment", std::to_string(segment)}};
    if (const int64_t frames = src_.store.SegmentFrames(segment); frames >= 0) {
      args.responseHeaders.push_back(
          {"X-Segment-Frames", std::to_string(frames)});
    }
  }
  out.push_back({p.from, std::move(args), {}});
  return true;
}

// The sound waits for nothing of the video's but its pace (AudioFeed), so
// neither the output nor the budget holds it back: the video may wait for
// it.
bool FrameServer::answerAudio(const Parked& p, std::vector<Reply>& out) {
  const int64_t member = p.from->Member();
  AudioFeed::Answer a;
  switch (p.audio) {
    case AudioAsk::kClaim:
      a = src_.audio->Claim(member);
      break;
    case AudioAsk::kPCM:
      a = src_.audio->PCM(member, p.at);
      break;
    case AudioAsk::kFile:
      a = src_.audio->File(member);
      break;
    case AudioAsk::kPace:
      a = src_.audio->Pace(member, p.at);
      break;
    case AudioAsk::kNone:
      return false;
  }
  brpclient::fetch::FulfillRequestArgs args = status(p.id, 200);
  switch (a.kind) {
    case AudioFeed::Answer::kWait:
      return false;
    case AudioFeed::Answer::kEnd:
      args.responseCode = 204;
      break;
    case AudioFeed::Answer::kNotHolder:
      args.responseCode = 409;
      break;
    case AudioFeed::Answer::kOK:
      args.responseHeaders = {{"Cache-Control", "no-store"}};
      for (auto& h : a.headers) {
        args.responseHeaders.push_back(
            {std::move(h.first), std::move(h.second)});
      }
      if (!a.body.empty()) {
        args.responseHeaders.push_back(
            {"Content-Type", "application/octet-stream"});
        args.rawBody = base64Body(a.body);
      }
      break;
  }
  out.push_back({p.from, std::move(args), {}});
  return true;
}

bool FrameServer::Commit(int64_t segment, int64_t member) {
  {
    std::lock_guard lock(mu_);
    auto it = claimed_.find(segment);
    if (it == claimed_.end() || it->second != member) return false;
    claimed_.erase(it);
  }
  // Claims that waited for the last segment may now end, and one made
  // while this segment was held may now take a segment to encode again.
  Poke();
  return true;
}

std::vector<int64_t> FrameServer::Lost(int64_t member) {
  std::vector<int64_t> back;
  {
    std::lock_guard lock(mu_);
    if (!lost_.insert(member).second) return back;
    std::erase_if(given_back_,
                  [member](const auto& e) { return e.first == member; });
    std::vector<Parked> still;
    for (Parked& p : parked_) {
      if (p.from->Member() == member) {
        parked_claims_ -= p.claim;
      } else {
        still.push_back(std::move(p));
      }
    }
    parked_ = std::move(still);
    if (src_.audio) src_.audio->Lost(member);
    for (auto it = claimed_.begin(); it != claimed_.end();) {
      if (it->second == member) {
        back.push_back(it->first);
        redo_.insert(it->first);
        it = claimed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Poke();
  return back;
}

bool FrameServer::AllCommitted() {
  std::lock_guard lock(mu_);
  return claimed_.empty() && redo_.empty() &&
         src_.store.SegmentExists(next_segment_) == std::optional<bool>(false);
}

bool FrameServer::Waiting(int64_t member) {
  std::lock_guard lock(mu_);
  for (const Parked& p : parked_) {
    if (p.from->Member() == member && !p.claim && p.audio != AudioAsk::kClaim) {
      return true;
    }
  }
  // A parked claim waits on us too, but a browser that holds a segment
  // owes that segment first, whatever else it asks for: a frozen page
  // whose claim for the next one waits would otherwise be excused for
  // ever.
  for (const auto& [segment, by] : claimed_) {
    if (by == member) return false;
  }
  return true;
}

void FrameServer::send(std::vector<Reply>& replies) {
  for (Reply& r : replies) r.from->Fulfill(std::move(r.args), r.frame);
}

brpclient::fetch::FulfillRequestArgs FrameServer::FrameNotSent(
    const std::string& request_id, FrameSent frame, const base::Error& err) {
  const int64_t segment = src_.store.CutBefore(frame.index, frame.time_us);
  {
    // Segments past the cut will not be written, whoever holds them.
    std::lock_guard lock(mu_);
    claimed_.erase(claimed_.upper_bound(segment), claimed_.end());
    redo_.erase(redo_.upper_bound(segment), redo_.end());
  }
  src_.cut(frame.index, segment, err);
  Poke();
  return status(request_id, 204);
}

}  // namespace encoder::webcodecs
