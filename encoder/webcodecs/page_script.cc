#include "encoder/webcodecs/page_script.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace encoder::webcodecs {
namespace {

// Each encoder takes the next segment, pulls its frames a few requests
// ahead, decodes each off the main thread (blob, createImageBitmap, scaled
// there when its size differs), encodes it, and flushes at the segment's
// end, so that the segment's chunks are all sent before its end message.
// The first frame encoded in a segment is a key frame; segments need
// nothing from each other, and the encoder writes them out in order. A
// frame that does not decode gets no VideoFrame: the one before stays on
// screen through its slot. The page holds at most `ahead` fetched frames
// and `maxQueued` VideoFrames per encoder, whatever the input's length.
//
// With alpha, each encoder has a twin that encodes the frames' alpha as the
// luma of an I420 frame (chroma flat at 128), at the same times and key
// frames; the colour is decoded unpremultiplied, so that a transparent pixel
// keeps its colour. A chunk goes out only with its twin's, in one message.
constexpr std::string_view kScript = R"JS((function() {
  const config = {{.Config}};
  const send = (msg) => window[config.binding](JSON.stringify(msg));
  const toBase64 = (bytes) => {
    if (bytes.toBase64) return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const why = (e) => String((e && e.message) || e);
  const cfg = {
    codec: config.codec, width: config.width, height: config.height,
    framerate: config.framerate,
  };
  // Every encoder is configured from cfg, so each gets the mode.
  const quantized = config.quantizer >= 0;
  if (quantized) {
    cfg.bitrateMode = 'quantizer';
  } else {
    cfg.bitrate = config.bitrate;
  }
  // The quantizer given to encode(): config.quantizer, 0 (best) to 63
  // (smallest), spread over the browser's own scale by init().
  let quantizer = -1;
  const encodeOptions = (key) => quantized ?
      {keyFrame: key, vp9: {quantizer}} : {keyFrame: key};
  // The top of this browser's VP9 quantizer scale: 255 where it takes the
  // bitstream's quantizer index, 63 where it takes the 0-63 scale and
  // clamps larger values to 63. Tried on a frame of noise, which comes out
  // far smaller at 255 than at 63 on the wide scale, and the same on the
  // narrow one; a flat frame would be as small at either.
  async function quantizerScale() {
    const width = 32, height = 32;
    const planes = new Uint8Array(width * height * 3 / 2);
    for (let i = 0, x = 1; i < planes.length; i++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      planes[i] = x >>> 24;
    }
    const sizes = [];
    let error = null;
    const probe = new VideoEncoder({
      output: (chunk) => sizes.push(chunk.byteLength),
      error: (e) => { error = e; },
    });
    try {
      probe.configure({codec: config.codec, width, height,
                       bitrateMode: 'quantizer', framerate: 30});
      [63, 255].forEach((q, i) => {
        const frame = new VideoFrame(planes, {
          format: 'I420', codedWidth: width, codedHeight: height,
          timestamp: i});
        probe.encode(frame, {keyFrame: true, vp9: {quantizer: q}});
        frame.close();
      });
      await probe.flush();
    } finally {
      if (probe.state !== 'closed') probe.close();
    }
    if (error !== null || sizes.length !== 2) {
      throw new Error('quantizer probe: ' + (error ? why(error) :
                      sizes.length + ' chunks for 2 frames'));
    }
    return sizes[1] * 2 < sizes[0] ? 255 : 63;
  }
  let failure = null;
  let accepted = 0, skipped = 0;
  let nextSegment = 0;
  let inputEnded = false;
  const fail = (e) => {
    if (failure === null) {
      failure = why(e);
      send({error: failure});
    }
  };
  async function init() {
    if (typeof VideoEncoder === 'undefined') {
      throw new Error('VideoEncoder is not available (secure context: ' +
                      window.isSecureContext + ')');
    }
    const support = await VideoEncoder.isConfigSupported(cfg);
    if (!support.supported) {
      throw new Error('unsupported configuration ' + JSON.stringify(cfg));
    }
    if (quantized) {
      const top = await quantizerScale();
      quantizer = Math.round(config.quantizer * top / 63);
    }
    send({width: config.width, height: config.height});
  }
  const decode = async (blob) => {
    const bitmap = await createImageBitmap(blob);
    if (bitmap.width === config.width && bitmap.height === config.height) {
      return bitmap;
    }
    const scaled = await createImageBitmap(bitmap, {
      resizeWidth: config.width, resizeHeight: config.height,
      resizeQuality: 'high'});
    bitmap.close();
    return scaled;
  };
  // With alpha, the colour must stay unpremultiplied: premultiplied,
  // (255,0,0) at alpha 64 would be encoded as (64,0,0). ImageDecoder gives
  // a VideoFrame of it off the main thread; a bitmap decoded with
  // premultiplyAlpha 'none' costs the main thread a conversion of several
  // milliseconds per full-HD frame when made into a VideoFrame, so it is
  // only the way to scale one.
  const decodeStraight = async (blob, timestamp) => {
    const decoder = new ImageDecoder({
      data: blob.stream(), type: 'image/png', premultiplyAlpha: 'none'});
    let image;
    try {
      image = (await decoder.decode()).image;
    } finally {
      decoder.close();
    }
    let frame;
    try {
      if (image.displayWidth === config.width &&
          image.displayHeight === config.height) {
        frame = new VideoFrame(image, {timestamp});
      } else {
        const scaled = await createImageBitmap(image, {
          resizeWidth: config.width, resizeHeight: config.height,
          resizeQuality: 'high', premultiplyAlpha: 'none'});
        frame = new VideoFrame(scaled, {timestamp});
        scaled.close();
      }
    } finally {
      image.close();
    }
    return frame;
  };
  // Frame n of segment s, decoded: {i, t, bitmap}, with alpha {i, t, frame},
  // or {i, t, error}, or null past the segment's end.
  const pull = async (s, n) => {
    const r = await fetch(config.frameURL + s + '/' + n, {cache: 'no-store'});
    if (r.status === 204) return null;
    if (!r.ok) throw new Error('frame ' + s + '/' + n + ': status ' + r.status);
    const i = Number(r.headers.get('X-Frame-Index'));
    const t = Number(r.headers.get('X-Frame-Time'));
    const blob = await r.blob();
    try {
      if (config.alpha) return {i, t, frame: await decodeStraight(blob, t)};
      return {i, t, bitmap: await decode(blob)};
    } catch (e) {
      return {i, t, error: why(e)};
    }
  };
  const chunkBytes = (chunk) => {
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    return bytes;
  };
  // A worker per encoder reads each frame's alpha into the luma of an I420
  // frame of its own and sends that back, in order: the copy and the loop
  // cost several milliseconds at full HD, which the page's main thread,
  // shared by every encoder, cannot spare. Its buffers are reused, as
  // VideoFrame copies what it is made from.
  const alphaWorker = function() {
    let pixels = null, words = null, planes = null;
    // One frame at a time: the buffers are shared, and the frames must go
    // back in the order they came.
    let last = Promise.resolve();
    onmessage = (e) => {
      last = last.then(() => read(e.data));
    };
    const read = async ({frame, key, width, height}) => {
      try {
        const luma = width * height;
        if (pixels === null) {
          const chroma = Math.ceil(width / 2) * Math.ceil(height / 2);
          pixels = new Uint8Array(luma * 4);
          words = new Uint32Array(pixels.buffer);
          planes = new Uint8Array(luma + 2 * chroma);
          planes.fill(128, luma);
        }
        // RGBA and BGRA both keep alpha in the fourth byte, little-endian
        // the top of the word; any other layout is converted on the copy.
        const native = frame.format === 'RGBA' || frame.format === 'BGRA';
        await frame.copyTo(pixels, native ? {} : {format: 'RGBA'});
        const timestamp = frame.timestamp;
        frame.close();
        for (let p = 0; p < luma; p++) planes[p] = words[p] >>> 24;
        const alpha = new VideoFrame(planes, {
          format: 'I420', codedWidth: width, codedHeight: height, timestamp});
        postMessage({alpha, key}, [alpha]);
      } catch (err) {
        frame.close();
        postMessage({error: String((err && err.message) || err)});
      }
    };
  };
  const alphaWorkerURL = config.alpha ? URL.createObjectURL(new Blob(
      ['(' + alphaWorker.toString() + ')()'], {type: 'text/javascript'})) :
      null;
  async function runEncoder() {
    let segment = -1, first = true;
    // Chunks waiting for their twin's, in encoding order.
    const colours = [], alphas = [];
    const pair = () => {
      while (colours.length > 0 && (!config.alpha || alphas.length > 0)) {
        const c = colours.shift();
        const a = config.alpha ? alphas.shift() : null;
        if (a && a.t !== c.t) {
          fail('alpha chunk at ' + a.t + ' beside colour chunk at ' + c.t);
          return;
        }
        // A key frame only where both streams can start, so that the index
        // never points a player at a frame whose alpha needs earlier ones.
        const msg = {s: segment, t: c.t, k: c.k && (!a || a.k),
                     data: toBase64(c.bytes)};
        if (a) msg.a = toBase64(a.bytes);
        if (c.cs) msg.cs = c.cs;
        send(msg);
      }
    };
    const encoder = new VideoEncoder({
      output: (chunk, meta) => {
        const c = {t: chunk.timestamp, k: chunk.type === 'key',
                   bytes: chunkBytes(chunk)};
        const cs = meta && meta.decoderConfig && meta.decoderConfig.colorSpace;
        if (first && cs) {
          first = false;
          c.cs = {primaries: cs.primaries || '', transfer: cs.transfer || '',
                  matrix: cs.matrix || '', fullRange: cs.fullRange};
        }
        colours.push(c);
        pair();
      },
      error: fail,
    });
    encoder.configure(cfg);
    const twin = config.alpha ? new VideoEncoder({
      output: (chunk) => {
        alphas.push({t: chunk.timestamp, k: chunk.type === 'key',
                     bytes: chunkBytes(chunk)});
        pair();
      },
      error: fail,
    }) : null;
    // The alpha stream has a bitrate of its own beside the colour's.
    if (twin) {
      twin.configure(quantized ? cfg : {...cfg, bitrate: config.alphaBitrate});
    }
    let dequeued = null;
    const wake = () => {
      if (dequeued) dequeued();
    };
    encoder.ondequeue = wake;
    // Frames with the alpha worker, and the worker itself.
    let reading = 0;
    const reader = twin ? new Worker(alphaWorkerURL) : null;
    if (reader) {
      twin.ondequeue = wake;
      reader.onmessage = (e) => {
        reading--;
        if (e.data.error !== undefined) {
          fail('alpha: ' + e.data.error);
        } else if (failure === null) {
          twin.encode(e.data.alpha, encodeOptions(e.data.key));
        }
        if (e.data.alpha) e.data.alpha.close();
        wake();
      };
      reader.onerror = (e) => {
        fail('alpha worker: ' + why(e));
        wake();
      };
    }
    const queued = () => Math.max(encoder.encodeQueueSize,
                                  twin ? twin.encodeQueueSize + reading : 0);
    const room = () => new Promise((resolve) => {
      dequeued = resolve;
    });
    // The next segment's first frames are asked for while this one's
    // encoder drains, so that the flush leaves no gap.
    const claim = () => {
      if (inputEnded || failure !== null) return null;
      const seg = {s: nextSegment++, n: 0, inFlight: []};
      for (let k = 0; k < config.ahead; k++) {
        seg.inFlight.push(pull(seg.s, seg.n++));
      }
      return seg;
    };
    let seg = claim();
    while (seg !== null) {
      segment = seg.s;
      let got = 0, encoded = 0;
      const inFlight = seg.inFlight;
      while (inFlight.length > 0 && failure === null) {
        const f = await inFlight.shift();
        if (f === null) break;
        got++;
        inFlight.push(pull(seg.s, seg.n++));
        if (f.error !== undefined) {
          skipped++;
          send({skip: f.i, why: f.error});
          continue;
        }
        while (queued() >= config.maxQueued && failure === null) {
          await room();
        }
        let frame = f.frame;
        if (!frame) {
          frame = new VideoFrame(f.bitmap, {timestamp: f.t});
          f.bitmap.close();
        }
        if (reader) {
          const copy = frame.clone();
          reading++;
          reader.postMessage({frame: copy, key: encoded === 0,
                              width: config.width, height: config.height},
                             [copy]);
        }
        encoder.encode(frame, encodeOptions(encoded === 0));
        frame.close();
        encoded++;
        accepted++;
      }
      // The requests past the end come back empty too; waiting for them
      // keeps every bitmap accounted for.
      for (const p of inFlight) {
        const f = await p.catch(() => null);
        if (f && f.bitmap) f.bitmap.close();
        if (f && f.frame) f.frame.close();
      }
      // A segment without a frame is the end of the input.
      if (got === 0) inputEnded = true;
      const next = claim();
      await encoder.flush();
      if (twin) {
        while (reading > 0 && failure === null) await room();
        await twin.flush();
      }
      if (colours.length > 0 || alphas.length > 0) {
        throw new Error('segment ' + seg.s + ': ' + colours.length +
                        ' colour and ' + alphas.length +
                        ' alpha chunks without their twin');
      }
      send({segEnd: seg.s, frames: encoded});
      seg = next;
    }
    encoder.close();
    if (twin) twin.close();
    if (reader) reader.terminate();
  }
  function start() {
    const encoders = [];
    for (let e = 0; e < config.encoders; e++) {
      encoders.push(runEncoder().catch(fail));
    }
    Promise.all(encoders).then(() => {
      if (failure === null) send({done: true, accepted, skipped});
    });
  }
  return {init, start};
})())JS";

}  // namespace

std::string RenderPageScript(const PageConfig& c) {
  const nlohmann::ordered_json config = {
      {"binding", c.binding},      {"frameURL", c.frame_url},
      {"codec", c.codec},          {"width", c.width},
      {"height", c.height},        {"bitrate", c.bitrate},
      {"alphaBitrate", c.alpha_bitrate},
      {"quantizer", c.quantizer},  {"framerate", c.framerate},
      {"encoders", c.encoders},    {"ahead", c.ahead},
      {"maxQueued", c.max_queued}, {"alpha", c.alpha},
  };
  std::string out(kScript);
  constexpr std::string_view kPlaceholder = "{{.Config}}";
  out.replace(out.find(kPlaceholder), kPlaceholder.size(), config.dump());
  return out;
}

int64_t FrameTimeUs(int64_t i, const FrameRate& rate) {
  // Rounded on doubles: exact while i * 1e6 * den stays below 2^53.
  return static_cast<int64_t>(
      std::floor(static_cast<double>(i) * 1e6 * static_cast<double>(rate.den) /
                     static_cast<double>(rate.num) +
                 0.5));
}

}  // namespace encoder::webcodecs
