'use strict';
// The alpha stream: a worker per encoder reads each frame's alpha into the
// luma of an I420 frame of its own (chroma flat at 128), and the page pairs
// each colour chunk with its twin's, so that a chunk goes out only with its
// alpha, in one message.

// The worker's body, run from its source text (so it may use nothing from
// outside it). The copy and the loop cost several milliseconds at full HD,
// which the page's main thread, shared by every encoder, cannot spare. Its
// buffers are reused, as VideoFrame copies what it is made from.
function oxlAlphaWorker() {
  let pixels = null, words = null, planes = null;
  // One frame at a time: the buffers are shared, and the frames must go
  // back in the order they came.
  let last = Promise.resolve();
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
      // RGBA and BGRA both keep alpha in the fourth byte, little-endian the
      // top of the word; any other layout is converted on the copy.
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
  onmessage = (e) => {
    last = last.then(() => read(e.data));
  };
}

// Chunks of one encoder slot waiting for their twin's, in encoding order.
// `send` gets one message per colour chunk of `segment()`, with its alpha
// chunk when `alpha`; `fail` a chunk pair whose times differ.
class OxlChunkPairs {
  constructor(alpha, segment, send, fail) {
    this.alpha = alpha;
    this.segment = segment;
    this.send = send;
    this.fail = fail;
    this.colours = [];
    this.alphas = [];
  }

  colour(chunk) {
    this.colours.push(chunk);
    this.pair();
  }

  alphaChunk(chunk) {
    this.alphas.push(chunk);
    this.pair();
  }

  // Chunks still waiting for a twin: at a segment's end there must be none.
  waiting() {
    return this.colours.length + this.alphas.length;
  }

  pair() {
    while (this.colours.length > 0 && (!this.alpha || this.alphas.length > 0)) {
      const c = this.colours.shift();
      const a = this.alpha ? this.alphas.shift() : null;
      if (a && a.t !== c.t) {
        this.fail('alpha chunk at ' + a.t + ' beside colour chunk at ' + c.t);
        return;
      }
      // A key frame only where both streams can start, so that the index
      // never points a player at a frame whose alpha needs earlier ones.
      const msg = {s: this.segment(), t: c.t, k: c.k && (!a || a.k),
                   data: oxlBase64(c.bytes)};
      if (a) msg.a = oxlBase64(a.bytes);
      if (c.cs) msg.cs = c.cs;
      this.send(msg);
    }
  }
}

function oxlBase64(bytes) {
  if (bytes.toBase64) return bytes.toBase64();
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}
