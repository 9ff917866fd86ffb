#include "encoder/recorder/recorder_script.h"

#include <cstdio>
#include <cstdlib>

namespace encoder {
namespace {

// Evaluated as one expression; its value is the controller object. Frames
// are painted one after another through a promise chain, and the stream
// captures a frame only when one is requested, so frame times are paint
// times. (requestAnimationFrame never fires in the hidden tab, so timers
// it is.)
// The page loses frames painted too close together: paints chained without
// a timer turn between them kept 1 frame in 300, and the recorder's own
// encoder drops frames that come faster than it takes them. So a paint
// waits until at most two frames painted before it are missing from what
// the recorder has encoded: the page asks the recorder for its data so far
// (requestData) and counts the blocks in the chunks as they come, which
// follows the machine. It waits, too, until the stream has reported the
// frame before captured, and then, in a timer, until 6 ms have passed since
// the paint before: with no such gap, small frames' captures stopped being
// reported. Each wait is bounded. Paced input keeps its times, and a burst
// is spread at the pace of the encoder. A fixed interval that grew with the
// frame size (19.8 ms at full HD) and could not be shorter than the frame's
// decode held a full-HD burst of 300 to 24 ms a frame on fifteen cores,
// where this takes 18 and keeps every frame; pacing by the capture alone
// lost 23 of those frames on two cores, and letting four frames be missing
// lost one in 600 at 640x480 there.
// The recorder starts encoding with its first frame, and frames painted
// while it starts are lost (on two cores, 53 to 59 of 60 paced frames came
// out): the second paint waits for the recorder's start event, which comes
// once the first frame is in, bounded should it never come. The wait for
// the capture is bounded too. A frame not reported captured at the bound is
// not painted again: at 1280x720 on a loaded machine the report often comes
// late, and a second paint doubled the frame.
// Frames are decoded off the page's main thread as soon as they arrive, and
// painted in order. The page holds at most a few frames not yet painted;
// while it holds that many, addFrame returns a promise that resolves when
// there is room, which the encoder awaits, so the page no longer queues
// every frame it is sent.
// requestFrame() hands the frame to the recorder asynchronously, and
// stopping drops a frame still being captured or encoded: the recorder is
// stopped half a second after the last paint, which outlasted capture and
// encoding on a loaded two-core machine where 100 ms did not.
// A frame the page cannot decode is skipped: stalling the chain on it would
// lose every frame recorded so far along with all that follow.
// Each paint replaces the canvas (composite operation "copy"): drawn over the
// frame before it with the default source-over, a transparent frame let that
// one show through, and its alpha piled up from paint to paint (64, 112, 148,
// 174 for a frame of alpha 64 painted four times). Opaque frames come out the
// same either way.
// Chunks are sent one after another in the order they were recorded, and
// the end is a message of its own, sent on the stop event, which follows
// the last data. Judging "done" by the recorder's state when a read ends
// marked a chunk whose read was still running at stop() as the last one,
// and the real last chunk was lost.
constexpr std::string_view kRecorderScriptText = R"JS((function() {
  const canvas = document.createElement('canvas');
  canvas.width = {{.Width}};
  canvas.height = {{.Height}};
  const context = canvas.getContext('2d');
  context.globalCompositeOperation = 'copy';
  const stream = canvas.captureStream(0);
  const recorder = new MediaRecorder(stream, {
    mimeType: 'video/webm;codecs=vp9', videoBitsPerSecond: {{.Bitrate}}});
  const send = (msg) => window['{{.BindingName}}'](JSON.stringify(msg));
  let sending = Promise.resolve();
  // A chunk's bytes are read once, counted and sent as base64.
  const base64 = (bytes) => {
    if (bytes.toBase64) return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  // The frames the recorder has encoded: its chunks' blocks, counted as the
  // chunks come. Only the header of the element being read is held.
  const recorded = {blocks: 0, ok: true, head: [], skip: 0, waiting: []};
  const kSegment = 0x18538067, kCluster = 0x1F43B675;
  const countBlocks = (bytes) => {
    let i = 0;
    while (recorded.ok && i < bytes.length) {
      if (recorded.skip > 0) {
        const n = Math.min(recorded.skip, bytes.length - i);
        recorded.skip -= n;
        i += n;
        continue;
      }
      const head = recorded.head;
      head.push(bytes[i++]);
      let idLen = 1;
      while (idLen <= 4 && !(head[0] & (0x100 >> idLen))) idLen++;
      if (idLen > 4) { recorded.ok = false; break; }
      if (head.length <= idLen) continue;
      let sizeLen = 1;
      while (sizeLen <= 8 && !(head[idLen] & (0x100 >> sizeLen))) sizeLen++;
      if (sizeLen > 8) { recorded.ok = false; break; }
      if (head.length < idLen + sizeLen) continue;
      let id = 0;
      for (let k = 0; k < idLen; k++) id = id * 256 + head[k];
      let size = head[idLen] & (0xFF >> sizeLen);
      let unknown = size === (0xFF >> sizeLen);
      for (let k = 1; k < sizeLen; k++) {
        size = size * 256 + head[idLen + k];
        unknown = unknown && head[idLen + k] === 0xFF;
      }
      recorded.head = [];
      if (id === kSegment || id === kCluster) continue;  // their children
      if (id === 0xA3 || id === 0xA0) recorded.blocks++;  // Simple/BlockGroup
      if (unknown) { recorded.ok = false; break; }
      recorded.skip = size;
    }
  };
  let counting = Promise.resolve();
  recorder.ondataavailable = (event) => {
    const bytes = event.data.arrayBuffer().then((b) => new Uint8Array(b));
    sending = sending.then(() => bytes)
      .then((b) => send({data: base64(b), done: false}));
    counting = counting.then(() => bytes)
      .then(countBlocks, () => { recorded.ok = false; })
      .then(() => recorded.waiting.splice(0).forEach((wake) => wake()));
  };
  // A clone of the track shows when each requested frame has been captured.
  const capturedTrack = typeof MediaStreamTrackProcessor === 'function' ?
      stream.getVideoTracks()[0].clone() : null;
  const captured = capturedTrack &&
      new MediaStreamTrackProcessor({track: capturedTrack}).readable.getReader();
  let capturing = null;
  const nextCaptured = () => {
    if (!captured) return Promise.resolve();
    capturing = capturing || captured.read().then(({value}) => {
      capturing = null;
      if (value) value.close();
    }, () => {});
    return capturing;
  };
  recorder.onstop = () => {
    stream.getTracks().forEach((track) => track.stop());
    if (capturedTrack) capturedTrack.stop();
    sending = sending.then(() => send({done: true}));
  };
  recorder.start({{.ChunkInterval}});
  let chain = Promise.resolve();
  const lastFrameSettleMs = 500;
  const minPaintIntervalMs = 6;
  const firstFrameWaitMs = 1000;
  const captureWaitMs = 500;
  const maxAhead = 2;
  const encoderWaitMs = 500;
  const encoderPollMs = 20;
  const maxHeld = 4;
  let held = 0;
  const waitingForRoom = [];
  let lastPaint = -Infinity;
  let firstPainted = false;
  const started = new Promise((resolve) => { recorder.onstart = resolve; });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  function stop() {
    if (recorder.state === 'inactive') return;
    chain
      .then(() => sleep(lastFrameSettleMs))
      .then(() => recorder.stop());
  }
  let painted = 0;
  // Asks the recorder for what it has encoded until at most maxAhead painted
  // frames are not in it, bounded.
  async function encoderRoom() {
    const until = performance.now() + encoderWaitMs;
    while (recorded.ok && painted - recorded.blocks > maxAhead &&
           recorder.state === 'recording' && performance.now() < until) {
      const counted = new Promise((resolve) => recorded.waiting.push(resolve));
      recorder.requestData();
      await Promise.race([counted, sleep(encoderPollMs)]);
    }
  }
  function paint(frame) {
    if (!frame) return;
    return encoderRoom()
      .then(() => sleep(Math.max(0, lastPaint + minPaintIntervalMs - performance.now())))
      .then(() => {
        context.drawImage(frame.image, 0, 0, canvas.width, canvas.height);
        frame.image.close();
        const capture = nextCaptured();
        stream.getVideoTracks()[0].requestFrame();
        painted++;
        lastPaint = performance.now();
        const waits = [Promise.race([capture, sleep(captureWaitMs)])];
        if (!firstPainted) waits.push(Promise.race([started, sleep(firstFrameWaitMs)]));
        firstPainted = true;
        return Promise.all(waits);
      });
  }
  function addFrame(dataURL) {
    const decoded = fetch(dataURL)
      .then((response) => response.blob())
      .then((blob) => createImageBitmap(blob))
      .then((bitmap) => {
        if (bitmap.width === canvas.width && bitmap.height === canvas.height) {
          return bitmap;
        }
        // Scaled here, off the main thread: drawing a huge image onto the
        // canvas held up its capture long enough to lose the next frame.
        return createImageBitmap(bitmap, {
          resizeWidth: canvas.width, resizeHeight: canvas.height,
          resizeQuality: 'high'}).finally(() => bitmap.close());
      })
      .then((image) => ({image}))
      .catch(() => null);
    ++held;
    chain = chain.then(() => decoded).then(paint).catch(() => {}).then(() => {
      --held;
      const wake = waitingForRoom.shift();
      if (wake) wake();
    });
    if (held < maxHeld) return;
    return new Promise((resolve) => waitingForRoom.push(resolve));
  }
  return {stop, addFrame};
})())JS";

// Parsed while the program starts, so a malformed template stops it there.
[[maybe_unused]] const ScriptTemplate& kParsedAtStartUp = recorderScript();

}  // namespace

base::Result<ScriptTemplate> ScriptTemplate::Parse(std::string_view text) {
  ScriptTemplate t;
  auto add_literal = [&t](std::string_view s) {
    if (s.empty()) return;
    t.pieces_.push_back({Field::kLiteral, std::string(s)});
    t.literal_bytes_ += s.size();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    add_literal(text.substr(pos, open - pos));
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Error::New("unclosed placeholder at offset " +
                              std::to_string(open));
    }
    std::string_view name = text.substr(open + 2, close - open - 2);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
      name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      name.remove_suffix(1);
    Field f;
    if (name == ".BindingName") {
      f = Field::kBindingName;
    } else if (name == ".ChunkInterval") {
      f = Field::kChunkInterval;
    } else if (name == ".Width") {
      f = Field::kWidth;
    } else if (name == ".Height") {
      f = Field::kHeight;
    } else if (name == ".Bitrate") {
      f = Field::kBitrate;
    } else {
      return base::Error::New("unknown placeholder \"" + std::string(name) +
                              "\"");
    }
    t.pieces_.push_back({f, {}});
    pos = close + 2;
  }
  add_literal(text.substr(pos));
  return t;
}

base::Error ScriptTemplate::Render(const recorderScriptParams& params,
                                   std::string& out) const {
  out.reserve(out.size() + literal_bytes_ + params.BindingName.size() + 64);
  for (const Piece& p : pieces_) {
    switch (p.field) {
      case Field::kLiteral:
        out += p.literal;
        break;
      case Field::kBindingName:
        out += params.BindingName;
        break;
      case Field::kChunkInterval:
        out += std::to_string(params.ChunkInterval);
        break;
      case Field::kWidth:
        out += std::to_string(params.Width);
        break;
      case Field::kHeight:
        out += std::to_string(params.Height);
        break;
      case Field::kBitrate:
        out +=
            params.Bitrate > 0 ? std::to_string(params.Bitrate) : "undefined";
        break;
    }
  }
  return {};
}

const ScriptTemplate& recorderScript() {
  static const ScriptTemplate* const t = [] {
    auto parsed = ScriptTemplate::Parse(kRecorderScriptText);
    if (!parsed.ok()) {
      std::fprintf(stderr, "recorder script template: %s\n",
                   parsed.error().text().c_str());
      std::abort();
    }
    return new ScriptTemplate(std::move(parsed).value());
  }();
  return *t;
}

base::Result<std::string> initRecorderJS(const base::Context& ctx,
                                         brpclient::Holder& tab,
                                         const std::string& binding_name,
                                         int64_t width, int64_t height,
                                         int64_t bitrate) {
  const recorderScriptParams params{binding_name, kChunkIntervalMs, width,
                                    height, bitrate};
  brpclient::runtime::EvaluateArgs args;
  if (base::Error err = recorderScript().Render(params, args.expression)) {
    return base::Wrap("render recorder script", err);
  }
  args.returnByValue = false;
  auto reply = tab.Client->Runtime.Evaluate(ctx, args);
  if (!reply.ok()) return base::Wrap("evaluate recorder script", reply.error());
  if (reply->exceptionDetails) {
    const auto& exc = reply->exceptionDetails->exception;
    const std::string& what =
        exc && exc->description ? *exc->description : std::string("unknown");
    return base::Error::New("recorder script exception: " + what);
  }
  if (!reply->result.objectId) {
    return base::Error::New("recorder script did not return controller object");
  }
  return *reply->result.objectId;
}

}  // namespace encoder
