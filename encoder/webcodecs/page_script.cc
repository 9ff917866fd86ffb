#include "encoder/webcodecs/page_script.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace encoder::webcodecs {
namespace {

// Decoding runs off the main thread (fetch, blob, createImageBitmap); a
// frame of another size is scaled by a second createImageBitmap. Frames are
// encoded in the order they came, through a promise chain, while the next
// ones decode. What waits in the page is counted as the frames still
// decoding plus the encoder's own queue, so that the page's memory stays
// bounded and the encoder on the other end of the connection waits while
// the browser is busy. A frame that does not decode gets no VideoFrame: the
// one before stays on screen through its slot, and later frames keep their
// own times.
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
  const frameTime = (i) => Math.round(i * 1e6 * config.den / config.num);
  let encoder = null;
  let failure = null;
  let index = 0, decoding = 0, accepted = 0, skipped = 0;
  let lastKey = -Infinity;
  let chain = Promise.resolve();
  let waiter = null;
  const waiting = () => decoding + (encoder ? encoder.encodeQueueSize : 0);
  const wake = () => {
    if (waiter && (failure || waiting() < config.maxWaiting)) {
      const w = waiter;
      waiter = null;
      w();
    }
  };
  const fail = (e) => {
    if (failure === null) {
      failure = String((e && e.message) || e);
      send({error: failure});
    }
    wake();
  };
  const onChunk = (chunk) => {
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    send({t: chunk.timestamp, k: chunk.type === 'key', data: toBase64(bytes)});
  };
  async function init() {
    if (typeof VideoEncoder === 'undefined') {
      throw new Error('VideoEncoder is not available (secure context: ' +
                      window.isSecureContext + ')');
    }
    const cfg = {
      codec: config.codec, width: config.width, height: config.height,
      bitrate: config.bitrate, framerate: config.num / config.den,
    };
    const support = await VideoEncoder.isConfigSupported(cfg);
    if (!support.supported) {
      throw new Error('unsupported configuration ' + JSON.stringify(cfg));
    }
    encoder = new VideoEncoder({output: onChunk, error: fail});
    encoder.ondequeue = wake;
    encoder.configure(cfg);
    send({width: config.width, height: config.height});
  }
  const decode = async (dataURL) => {
    const blob = await (await fetch(dataURL)).blob();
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
  const encode = (i, bitmap) => {
    const timestamp = frameTime(i);
    const frame = new VideoFrame(bitmap, {
      timestamp, duration: frameTime(i + 1) - timestamp});
    bitmap.close();
    const keyFrame = timestamp - lastKey >= config.keyIntervalUs;
    if (keyFrame) lastKey = timestamp;
    encoder.encode(frame, {keyFrame});
    frame.close();
    accepted++;
  };
  function addFrame(dataURL) {
    if (failure !== null) return Promise.reject(new Error(failure));
    const i = index++;
    decoding++;
    const image = decode(dataURL);
    chain = chain
      .then(() => image)
      .then((bitmap) => {
        if (failure === null) encode(i, bitmap); else bitmap.close();
      }, (e) => {
        skipped++;
        send({skip: i, why: String((e && e.message) || e)});
      })
      .catch(fail)
      .finally(() => {
        decoding--;
        wake();
      });
    if (waiting() < config.maxWaiting) return Promise.resolve();
    return new Promise((resolve) => {
      waiter = resolve;
    });
  }
  async function finish() {
    await chain;
    if (failure === null) {
      try {
        await encoder.flush();
        encoder.close();
      } catch (e) {
        fail(e);
      }
    }
    if (failure !== null) throw new Error(failure);
    send({done: true, accepted, skipped});
  }
  return {init, addFrame, finish};
})())JS";

}  // namespace

std::string RenderPageScript(const PageConfig& c) {
  const nlohmann::ordered_json config = {
      {"binding", c.binding},
      {"codec", c.codec},
      {"width", c.width},
      {"height", c.height},
      {"bitrate", c.bitrate},
      {"num", c.rate.num},
      {"den", c.rate.den},
      {"maxWaiting", c.max_waiting},
      {"keyIntervalUs", c.key_interval_us},
  };
  std::string out(kScript);
  constexpr std::string_view kPlaceholder = "{{.Config}}";
  out.replace(out.find(kPlaceholder), kPlaceholder.size(), config.dump());
  return out;
}

int64_t FrameTimeUs(int64_t i, const FrameRate& rate) {
  // As the page's Math.round on doubles: exact while i * 1e6 * den stays
  // below 2^53.
  return static_cast<int64_t>(
      std::floor(static_cast<double>(i) * 1e6 * static_cast<double>(rate.den) /
                     static_cast<double>(rate.num) +
                 0.5));
}

}  // namespace encoder::webcodecs
