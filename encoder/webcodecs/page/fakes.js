'use strict';
// Small fakes of what the page uses of the browser (fetch, ImageBitmap,
// VideoFrame, VideoEncoder, ImageDecoder, Worker, the binding), and the
// loader that evaluates the page's scripts among them as the encoder does:
// the files of files.txt, in order, as one script.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// Lets every queued callback and timer of now run.
const tick = () => new Promise((resolve) => setImmediate(resolve));

function pageScript() {
  const list = fs.readFileSync(path.join(__dirname, 'files.txt'), 'utf8');
  return list.split('\n').map((l) => l.trim())
      .filter((l) => l !== '' && !l.startsWith('#'))
      .map((f) => fs.readFileSync(path.join(__dirname, f), 'utf8') + '\n')
      .join('');
}

class FakeFrame {
  constructor(source, init = {}) {
    this.source = source;
    this.timestamp = init.timestamp !== undefined ? init.timestamp :
        source.timestamp;
    this.format = init.format || 'RGBA';
    this.closed = false;
    FakeFrame.alive++;
  }
  clone() {
    return new FakeFrame(this.source, {timestamp: this.timestamp,
                                       format: this.format});
  }
  close() {
    if (!this.closed) FakeFrame.alive--;
    this.closed = true;
  }
}
FakeFrame.alive = 0;

// An encoder that outputs one chunk per frame on a later turn, a key chunk
// where it was asked for one; its chunks' sizes come from `size`.
class FakeEncoder {
  constructor({output, error}) {
    this.output = output;
    this.error = error;
    this.queue = [];
    this.state = 'unconfigured';
    this.ondequeue = null;
    this.encoded = [];
    FakeEncoder.made.push(this);
  }
  get encodeQueueSize() {
    return this.queue.length;
  }
  configure(config) {
    this.config = config;
    this.state = 'configured';
    // As the browser's: a size out of range is refused on a later turn.
    if (!(config.width > 0 && config.width <= 8192)) {
      const e = new Error('Invalid width; expected range from 1 to 8192');
      e.name = 'NotSupportedError';
      setImmediate(() => this.error(e));
    }
  }
  encode(frame, options) {
    if (frame.closed) throw new Error('encode of a closed frame');
    this.queue.push({timestamp: frame.timestamp, options});
    this.encoded.push({timestamp: frame.timestamp, options});
    setImmediate(() => this.work());
  }
  work() {
    const f = this.queue.shift();
    if (!f) return;
    const size = FakeEncoder.size(f.options);
    const chunk = {
      timestamp: f.timestamp, byteLength: size,
      type: f.options.keyFrame ? 'key' : 'delta',
      copyTo: (bytes) => bytes.fill(f.timestamp % 251),
    };
    this.output(chunk, {decoderConfig: {colorSpace: {
      primaries: 'bt709', transfer: 'bt709', matrix: 'bt709',
      fullRange: false}}});
    if (this.ondequeue) this.ondequeue();
  }
  async flush() {
    while (this.queue.length > 0) await tick();
  }
  close() {
    this.state = 'closed';
  }
}
FakeEncoder.made = [];
FakeEncoder.size = () => 10;

// The frame server's side of fetch: segments of `frames[s]` frames each,
// claimed in order, frames answered at once unless `hold` keeps them back;
// with `count`, a frame's answer tells its segment's number of frames.
class FakeServer {
  constructor(frames, {hold = false, count = false} = {}) {
    this.frames = frames;
    this.hold = hold;
    this.count = count;
    this.next = 0;
    this.inFlight = 0;
    this.maxInFlight = 0;
    this.perSegment = new Map();  // frame requests in flight per segment
    this.maxPerSegment = 0;
    this.held = [];
    this.log = [];
    this.claimedWith = [];  // frame requests in flight at each claim
  }
  fetch(url) {
    const claim = url.match(/\/segment(\?holding=(\d+))?$/);
    if (claim) {
      this.log.push(claim[2] === undefined ? 'claim' : 'claim/' + claim[2]);
      this.claimedWith.push(this.inFlight);
      if (this.next >= this.frames.length) return Promise.resolve(response(204));
      return Promise.resolve(response(200, {'X-Segment': String(this.next++)}));
    }
    const [, s, n] = url.match(/\/frame\/(\d+)\/(\d+)$/).map(Number);
    this.log.push(s + '/' + n);
    this.inFlight++;
    this.perSegment.set(s, (this.perSegment.get(s) || 0) + 1);
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    this.maxPerSegment = Math.max(this.maxPerSegment, this.perSegment.get(s));
    return new Promise((resolve) => {
      const answer = () => {
        this.inFlight--;
        this.perSegment.set(s, this.perSegment.get(s) - 1);
        if (n >= this.frames[s]) {
          resolve(response(204));
          return;
        }
        const index = this.frames.slice(0, s).reduce((a, b) => a + b, 0) + n;
        const headers = {'X-Frame-Index': String(index),
                         'X-Frame-Time': String(index * 1000)};
        if (this.count) headers['X-Segment-Frames'] = String(this.frames[s]);
        resolve(response(200, headers));
      };
      if (this.hold) this.held.push(answer); else setImmediate(answer);
    });
  }
  // Answers what is held, a turn later.
  release() {
    const held = this.held;
    this.held = [];
    for (const answer of held) setImmediate(answer);
  }
}

function response(status, headers = {}) {
  return {
    status, ok: status >= 200 && status < 300,
    headers: {get: (name) => headers[name] === undefined ? null : headers[name]},
    arrayBuffer: async () => new ArrayBuffer(1),
  };
}

// A worker that reads alpha as the page's would: each frame comes back as
// an I420 frame at its time, in order.
class FakeWorker {
  constructor() {
    this.onmessage = null;
  }
  postMessage({frame, key}) {
    setImmediate(() => {
      const alpha = new FakeFrame({}, {timestamp: frame.timestamp,
                                       format: 'I420'});
      frame.close();
      this.onmessage({data: {alpha, key}});
    });
  }
  terminate() {}
}

// The page's globals: the fakes, `server` behind fetch, and the binding
// that records the page's messages in `messages`.
function browser(server) {
  FakeEncoder.made = [];
  FakeFrame.alive = 0;
  const messages = [];
  const globals = {
    messages,
    sendVideoChunk: (text) => messages.push(JSON.parse(text)),
    fetch: (url) => server.fetch(url),
    createImageBitmap: async (source, options = {}) => ({
      width: options.resizeWidth || 64, height: options.resizeHeight || 48,
      close() {},
    }),
    ImageDecoder: class {
      async decode() {
        return {image: {displayWidth: 64, displayHeight: 48, close() {}}};
      }
      close() {}
    },
    VideoFrame: FakeFrame,
    VideoEncoder: FakeEncoder,
    Worker: FakeWorker,
    Blob: class {},
    URL: {createObjectURL: () => 'blob:alpha'},
    btoa: (s) => Buffer.from(s, 'latin1').toString('base64'),
    isSecureContext: true,
    setImmediate,
    console,
  };
  const ctx = vm.createContext(globals);
  vm.runInContext(pageScript(), ctx, {filename: 'page'});
  return ctx;
}

function config(overrides = {}) {
  return Object.assign({
    binding: 'sendVideoChunk',
    segmentURL: 'https://oxl-encoder.invalid/segment',
    frameURL: 'https://oxl-encoder.invalid/frame/',
    codec: 'vp09.00.10.08', width: 64, height: 48, bitrate: 4000000,
    alphaBitrate: 0, quantizer: -1, framerate: 30, encoders: 1, ahead: 3, decodeAhead: 3,
    maxQueued: 2, alpha: false,
  }, overrides);
}

// Starts the page in `ctx` as the encoder does and waits until it sent
// "done" or an error; the number of slots it started.
async function run(ctx, cfg) {
  const slots = await ctx.oxlStart(cfg);
  for (let i = 0; i < 10000; i++) {
    if (ctx.messages.some((m) => m.done || m.error !== undefined)) {
      return slots;
    }
    await tick();
  }
  throw new Error('the page neither ended nor failed');
}

module.exports = {FakeEncoder, FakeFrame, FakeServer, browser, config, run,
                  tick};
