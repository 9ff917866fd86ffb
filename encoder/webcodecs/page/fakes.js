'use strict';
// Small fakes of what the page uses of the browser (fetch, ImageBitmap,
// VideoFrame, VideoEncoder, ImageDecoder, Worker, AudioEncoder, AudioData,
// OfflineAudioContext, the binding), and the loader that evaluates the
// page's scripts among them as the encoder does: the files of files.txt,
// in order, as one script.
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

function response(status, headers = {}, body = new ArrayBuffer(1),
                  read = () => {}) {
  return {
    status, ok: status >= 200 && status < 300,
    headers: {get: (name) => headers[name] === undefined ? null : headers[name]},
    arrayBuffer: async () => {
      read();
      return body;
    },
  };
}

const AUDIO_URL = 'https://oxl-encoder.invalid/audio/';

// An AudioData: its samples copied at once, as the browser's are, kept
// per channel in `planes` whatever the format.
class FakeAudioData {
  constructor(init) {
    const {format, numberOfFrames: n, numberOfChannels: ch} = init;
    const d = init.data;
    const src = ArrayBuffer.isView(d) ?
        new Float32Array(d.buffer, d.byteOffset, d.byteLength >> 2) :
        new Float32Array(d);
    if ((format !== 'f32' && format !== 'f32-planar') || !(n >= 1) ||
        src.length < n * ch || !Number.isInteger(init.timestamp)) {
      throw new TypeError('bad AudioData ' + JSON.stringify(
          {format, n, ch, length: src.length, timestamp: init.timestamp}));
    }
    this.format = format;
    this.sampleRate = init.sampleRate;
    this.numberOfFrames = n;
    this.numberOfChannels = ch;
    this.timestamp = init.timestamp;
    this.planes = Array.from({length: ch}, (_, c) => Float32Array.from(
        {length: n},
        (_, i) => (format === 'f32' ? src[i * ch + c] : src[c * n + i])));
    this.closed = false;
    FakeAudioData.alive++;
  }
  close() {
    if (!this.closed) FakeAudioData.alive--;
    this.closed = true;
  }
}
FakeAudioData.alive = 0;

// An Opus encoder that outputs one chunk per AudioData on a later turn
// (none while `paused`), the first with the OpusHead `head()` gives. It
// refuses what the browser's does (more than two channels, under 6 kbit/s)
// and fails on its `failOn`th encode.
class FakeAudioEncoder {
  constructor({output, error}) {
    this.output = output;
    this.error = error;
    this.queue = [];
    this.encoded = [];  // {timestamp, sampleRate, planes} per AudioData
    this.maxQueued = 0;
    this.outputs = 0;
    this.paused = false;
    this.state = 'unconfigured';
    this.ondequeue = null;
    FakeAudioEncoder.made.push(this);
  }
  get encodeQueueSize() {
    return this.queue.length;
  }
  configure(config) {
    this.config = config;
    this.state = 'configured';
    if (config.numberOfChannels > 2 || !(config.bitrate >= 6000)) {
      this.fault(new DOMException('Opus refuses ' + config.numberOfChannels +
                                  ' channels at ' + config.bitrate + ' bit/s',
                                  'NotSupportedError'));
    }
  }
  // As the browser's, on a later turn: closed, then told in the same turn.
  fault(e) {
    setImmediate(() => {
      this.close();
      this.error(e);
    });
  }
  encode(data) {
    if (this.state !== 'configured') {
      throw new DOMException('Cannot call \'encode\' on a closed codec.',
                             'InvalidStateError');
    }
    if (data.closed) throw new TypeError('encode of a closed AudioData');
    const d = {timestamp: data.timestamp, sampleRate: data.sampleRate,
               planes: data.planes};
    this.encoded.push(d);
    if (this.encoded.length === FakeAudioEncoder.failOn) {
      this.fault(new DOMException('Encoding error.', 'EncodingError'));
    }
    this.queue.push(d);
    this.maxQueued = Math.max(this.maxQueued, this.queue.length);
    setImmediate(() => this.work());
  }
  work() {
    if (this.paused || this.state !== 'configured') return;
    const d = this.queue.shift();
    if (!d) return;
    const n = d.planes[0].length;
    const k = this.outputs++;
    const chunk = {
      timestamp: d.timestamp, duration: Math.round(n * 1e6 / d.sampleRate),
      type: 'key', byteLength: 3, copyTo: (bytes) => bytes.fill(k),
    };
    const meta = k === 0 ?
        {decoderConfig: {description: FakeAudioEncoder.head()}} : {};
    this.output(chunk, meta);
    if (this.ondequeue) this.ondequeue();
  }
  resume() {
    this.paused = false;
    for (let i = 0; i < this.queue.length; i++) setImmediate(() => this.work());
  }
  async flush() {
    while (this.queue.length > 0 && this.state === 'configured') await tick();
    if (this.state !== 'configured') {
      throw new DOMException('Aborted due to close()', 'AbortError');
    }
  }
  close() {
    this.state = 'closed';
    this.queue = [];
  }
}
FakeAudioEncoder.made = [];
// An OpusHead as a view into a larger buffer, as a description may be.
FakeAudioEncoder.head = () => new Uint8Array(
    Buffer.from('..OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0..', 'latin1'))
    .subarray(2, 21);
FakeAudioEncoder.failOn = 0;

// decodeAudioData gives what `decode(bytes, the context's options)` gives;
// by default the file does not decode.
class FakeOfflineAudioContext {
  constructor(options) {
    this.options = options;
  }
  async decodeAudioData(bytes) {
    return FakeOfflineAudioContext.decode(bytes, this.options);
  }
}
const undecodable = () => {
  throw new DOMException('Unable to decode audio data', 'EncodingError');
};

// A decoded AudioBuffer of these channels' samples.
function audioBuffer(planes, sampleRate = 48000) {
  return {numberOfChannels: planes.length, length: planes[0].length,
          sampleRate, getChannelData: (c) => planes[c]};
}

// The audio server's side of fetch, under AUDIO_URL: the claim answered
// `claim` ({status, headers}; kept back until answerClaim() with
// `holdClaim`), pcm slices of `samples` (interleaved, `channels` of them)
// `slice` frames at a time, the `file`, and leave on every pace. `answers`
// gives other answers to chosen paths: a status ({'pcm/2000': 409}) or
// {status, headers, body}. `onAnswer` hears each answer as it reaches the
// page. A request is in flight until its body is read, or until it is
// answered when it has none.
class FakeAudioServer {
  constructor({claim = {status: 204}, holdClaim = false, samples = null,
               channels = 2, slice = 1000, file = new ArrayBuffer(8),
               answers = {}, onAnswer = () => {}} = {}) {
    Object.assign(this, {claim, holdClaim, samples, channels, slice, file,
                         answers, onAnswer});
    this.log = [];
    this.inFlight = 0;
    this.maxInFlight = 0;
    this.claimAnswer = null;
  }
  fetch(url, options) {
    if (!options || options.cache !== 'no-store') {
      return Promise.reject(new Error(url + ' fetched with cache'));
    }
    const path = url.slice(AUDIO_URL.length);
    this.log.push(path);
    if (path === 'claim') {
      return new Promise((resolve) => {
        this.claimAnswer = () => resolve(response(this.claim.status,
                                                  this.claim.headers));
        if (!this.holdClaim) this.answerClaim();
      });
    }
    const pcm = path.match(/^pcm\/(\d+)$/);
    if (pcm) {
      this.inFlight++;
      this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    }
    return new Promise((resolve) => setImmediate(() => {
      const r = this.answer(path, pcm && Number(pcm[1]));
      if (pcm && r.status !== 200) this.inFlight--;
      this.onAnswer(path, r.status);
      resolve(r);
    }));
  }
  answerClaim() {
    setImmediate(() => this.claimAnswer());
  }
  answer(path, frame) {
    const a = this.answers[path];
    if (typeof a === 'number') return response(a);
    if (a !== undefined) return response(a.status, a.headers, a.body);
    if (path === 'file') return response(200, {}, this.file);
    if (path.startsWith('pace/')) return response(200);
    const total = this.samples.length / this.channels;
    if (frame >= total) return response(204);
    const n = Math.min(this.slice, total - frame);
    const body = this.samples.slice(frame * this.channels,
                                    (frame + n) * this.channels).buffer;
    return response(200, {'X-Audio-Frames': String(n)}, body,
                    () => this.inFlight--);
  }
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

// The page's globals: the fakes, `server` behind fetch (and `audio`, if
// given, for what is under AUDIO_URL), and the binding that records the
// page's messages in `messages`.
function browser(server, audio = null) {
  FakeEncoder.made = [];
  FakeFrame.alive = 0;
  FakeAudioEncoder.made = [];
  FakeAudioEncoder.failOn = 0;
  FakeAudioData.alive = 0;
  FakeOfflineAudioContext.decode = undecodable;
  const messages = [];
  const globals = {
    messages,
    sendVideoChunk: (text) => messages.push(JSON.parse(text)),
    fetch: (url, options) => (audio && url.startsWith(AUDIO_URL) ?
        audio.fetch(url, options) : server.fetch(url)),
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
    AudioEncoder: FakeAudioEncoder,
    AudioData: FakeAudioData,
    OfflineAudioContext: FakeOfflineAudioContext,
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
    maxQueued: 2, alpha: false, audioURL: '', audioBitrate: 96000,
  }, overrides);
}

// Starts the page in `ctx` as the encoder does and waits until it sent
// "done" or an error; the number of slots it started.
async function run(ctx, cfg) {
  const slots = await ctx.oxlStart(cfg);
  for (let i = 0; i < 10000; i++) {
    if (ctx.messages.some((m) => m.done || m.error !== undefined ||
                               m.audioError !== undefined)) {
      return slots;
    }
    await tick();
  }
  throw new Error('the page neither ended nor failed');
}

module.exports = {AUDIO_URL, FakeAudioData, FakeAudioEncoder,
                  FakeAudioServer, FakeEncoder, FakeFrame,
                  FakeOfflineAudioContext, FakeServer, audioBuffer, browser,
                  config, run, tick};
