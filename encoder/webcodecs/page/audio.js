'use strict';
// The page's sound: one Opus track, encoded by an AudioEncoder from what
// the encoder's audio server (under `config.audioURL`) hands this page.
//
// The page claims the audio once. In a pool only one page holds it; the
// others' claims wait until that browser is lost (and then one of them
// takes over from `X-Audio-Start-Us`) or the audio is done (204). The
// holder encodes either
//   pcm:  float32 interleaved slices at the input's rate, each asked for
//         by its first sample frame, the next one asked before this one is
//         encoded, so that the round trip overlaps the encoding; or
//   file: a compressed file the browser decodes whole at 48 kHz, encoded
//         in 1 s slices, each once the server gives leave ("pace/us"), so
//         that the audio runs no further ahead of the video than it allows.
// A 204 on a slice ends the audio; a 409 means the server gave it to
// another page: this one stops and says nothing more about it.
//
// The Opus encoder holds back its look-ahead, so its flush stops short of
// the last input sample (6.5 ms at 44.1 kHz); 40 ms of silence after the
// real samples carries them all out, and `audioEnd` tells the server where
// the real ones end.
const oxlAudioQueued = 2;  // AudioData waiting in the encoder, at most
const oxlAudioTail = 0.04;  // seconds of silence after the last sample

class OxlAudio {
  constructor(page) {
    this.page = page;
    this.config = page.config;
    this.encoder = null;
    this.encoderConfig = null;
    this.endUs = null;  // where the real samples end, once known
    this.delayUs = 0;
    this.rate = 0;
    this.channels = 0;
    this.headSent = false;
    this.dropped = false;  // the server gave the audio to another page
    this.dequeued = null;
  }

  // Encodes this page's part of the audio, if any; a failure is the page's
  // (failAudio). Resolves once the audio task is over, either way.
  async run() {
    try {
      const claim = await this.get('claim');
      if (claim.status === 204) return;
      if (claim.status !== 200) {
        throw new Error('audio claim: status ' + claim.status);
      }
      const kind = claim.headers.get('X-Audio-Kind');
      const startUs = oxlAudioHeader(claim, 'X-Audio-Start-Us');
      if (!(startUs >= 0)) throw new Error('audio claim: no start time');
      if (kind === 'pcm') {
        await this.encodePcm(claim, startUs);
      } else if (kind === 'file') {
        await this.encodeFile(startUs);
      } else {
        throw new Error('audio claim: unknown kind ' + JSON.stringify(kind));
      }
    } catch (e) {
      this.page.failAudio(oxlAudioWhy(e));
    } finally {
      this.close();
    }
  }

  get(path) {
    return fetch(this.config.audioURL + path, {cache: 'no-store'});
  }

  live() {
    return !this.dropped && this.page.failure === null;
  }

  // The server answered 409: another page holds the audio now. What the
  // encoder still holds is let go unsent, as run() closes it.
  drop() {
    this.dropped = true;
  }

  async encodePcm(claim, startUs) {
    const rate = oxlAudioHeader(claim, 'X-Audio-Rate');
    const channels = oxlAudioHeader(claim, 'X-Audio-Channels');
    if (!(rate > 0) || !(channels === 1 || channels === 2)) {
      throw new Error('audio claim: X-Audio-Rate ' +
                      claim.headers.get('X-Audio-Rate') +
                      ', X-Audio-Channels ' +
                      claim.headers.get('X-Audio-Channels'));
    }
    this.open(rate, channels);
    let frame = Math.round(startUs * rate / 1e6);
    let next = this.get('pcm/' + frame);
    for (;;) {
      const r = await next;
      if (r.status === 204) break;
      if (r.status === 409) {
        this.drop();
        return;
      }
      if (r.status !== 200) {
        throw new Error('audio pcm/' + frame + ': status ' + r.status);
      }
      const n = oxlAudioHeader(r, 'X-Audio-Frames');
      if (!(n >= 1)) throw new Error('audio pcm/' + frame + ': no frames');
      // Asked while this slice is read and encoded; awaited next time
      // round, or never once this one fails.
      next = this.get('pcm/' + (frame + n));
      next.catch(() => {});
      const data = await r.arrayBuffer();
      if (data.byteLength !== n * channels * 4) {
        throw new Error('audio pcm/' + frame + ': ' + data.byteLength +
                        ' bytes for ' + n + ' frames of ' + channels +
                        ' channels');
      }
      await this.encode({format: 'f32', sampleRate: rate, numberOfFrames: n,
                         numberOfChannels: channels,
                         timestamp: this.timeOf(frame), data});
      if (!this.live()) return;
      frame += n;
    }
    await this.end(frame);
  }

  async encodeFile(startUs) {
    const r = await this.get('file');
    if (r.status === 409) {
      this.drop();
      return;
    }
    if (r.status !== 200) throw new Error('audio file: status ' + r.status);
    const bytes = await r.arrayBuffer();
    if (!this.live()) return;
    // The context's rate is the one the file is decoded to; its channel
    // count does not matter to decodeAudioData, which keeps the file's.
    const context = new OfflineAudioContext(
        {numberOfChannels: 2, length: 1, sampleRate: 48000});
    let buffer = await context.decodeAudioData(bytes);
    if (!this.live()) return;
    const rate = buffer.sampleRate;
    const routes = oxlMixRoutes(buffer.numberOfChannels);
    this.open(rate, routes ? 2 : buffer.numberOfChannels);
    let frame = Math.round(startUs * rate / 1e6);
    while (frame < buffer.length) {
      const us = this.timeOf(frame);
      const pace = await this.get('pace/' + us);
      if (pace.status === 204) break;  // the video is over
      if (pace.status === 409) {
        this.drop();
        return;
      }
      if (pace.status !== 200) {
        throw new Error('audio pace/' + us + ': status ' + pace.status);
      }
      const n = Math.min(rate, buffer.length - frame);
      await this.encode({format: 'f32-planar', sampleRate: rate,
                         numberOfFrames: n, numberOfChannels: this.channels,
                         timestamp: us,
                         data: oxlAudioPlanes(buffer, routes, frame, n)});
      if (!this.live()) return;
      frame += n;
    }
    buffer = null;  // a long file's samples take hundreds of megabytes
    await this.end(frame);
  }

  timeOf(frame) {
    return Math.round(frame * 1e6 / this.rate);
  }

  open(rate, channels) {
    this.rate = rate;
    this.channels = channels;
    this.encoder = new AudioEncoder({
      output: (chunk, meta) => this.output(chunk, meta),
      error: (e) => this.failed(e)});
    this.encoder.ondequeue = () => this.wake();
    // Chromium takes frameDuration (multiples of 2500 µs); 20 ms is also
    // its default.
    this.encoderConfig = {codec: 'opus', sampleRate: rate,
                          numberOfChannels: channels,
                          bitrate: this.config.audioBitrate,
                          opus: {frameDuration: 20000}};
    this.encoder.configure(this.encoderConfig);
  }

  // The encoder's own failure; a refused configuration told as such.
  failed(e) {
    if (e && e.name === 'NotSupportedError') {
      this.page.failAudio('unsupported audio configuration ' +
                          JSON.stringify(this.encoderConfig) + ': ' +
                          e.message);
    } else {
      this.page.failAudio(oxlAudioWhy(e));
    }
    this.wake();
  }

  output(chunk, meta) {
    if (!this.live()) return;
    if (!this.headSent) {
      const head = meta && meta.decoderConfig &&
          meta.decoderConfig.description;
      if (!head) {
        this.page.failAudio('the audio encoder gave no OpusHead');
        this.wake();
        return;
      }
      const bytes = oxlBytesOf(head);
      this.page.send({audioHead: oxlBase64(bytes)});
      this.headSent = true;
      // The pre-skip: a packet plays from its time less this.
      this.delayUs = bytes.length >= 12 ?
          (bytes[10] | (bytes[11] << 8)) * 1e6 / 48000 : 0;
    }
    // A packet of nothing but the silence after the end is not sent: the
    // track's last packet is then the one that the end falls in.
    if (this.endUs !== null && chunk.timestamp - this.delayUs >= this.endUs) {
      return;
    }
    this.page.send({at: chunk.timestamp, ad: chunk.duration,
                    audio: oxlBase64(oxlChunkBytes(chunk))});
  }

  wake() {
    if (this.dequeued) this.dequeued();
  }

  // Encodes one AudioData made of `init` once the encoder has room.
  async encode(init) {
    while (this.encoder.encodeQueueSize > oxlAudioQueued && this.live()) {
      await new Promise((resolve) => { this.dequeued = resolve; });
    }
    if (!this.live()) return;
    const data = new AudioData(init);
    try {
      this.encoder.encode(data);
    } finally {
      data.close();
    }
  }

  // The real samples end at `frame`: the silence after them, the flush,
  // and the end message.
  async end(frame) {
    const endUs = this.timeOf(frame);
    this.endUs = endUs;
    const n = Math.round(this.rate * oxlAudioTail);
    await this.encode({format: 'f32', sampleRate: this.rate,
                       numberOfFrames: n, numberOfChannels: this.channels,
                       timestamp: endUs,
                       data: new Float32Array(n * this.channels)});
    if (!this.live()) return;
    await this.encoder.flush();
    if (!this.live()) return;
    this.page.send({audioEnd: endUs});
  }

  close() {
    if (this.encoder && this.encoder.state !== 'closed') this.encoder.close();
  }
}

// Where each decoded channel goes when more than two are mixed to two: its
// weights in L and R; null for one or two, kept as they are. A decoded
// buffer names no speakers, so its channels take the usual layout for
// their count, as the WAV reader's do without a channel mask: centres at
// 0.707 in both, back and side channels at 0.707 in their own side, LFE
// and channels past the eighth dropped.
function oxlMixRoutes(channels) {
  if (channels <= 2) return null;
  const g = Math.fround(0.707);  // the WAV reader's float gain
  const FL = [1, 0], FR = [0, 1], C = [g, g], L = [g, 0], R = [0, g];
  const none = [0, 0];
  const layouts = {
    3: [FL, FR, C],
    4: [FL, FR, L, R],
    5: [FL, FR, C, L, R],
    6: [FL, FR, C, none, L, R],
    7: [FL, FR, C, none, L, R, C],
    8: [FL, FR, C, none, L, R, L, R],
  };
  const layout = layouts[Math.min(channels, 8)];
  return Array.from({length: channels}, (_, c) => layout[c] || none);
}

// Frames [start, start + n) of `buffer` as planar float32, mixed by
// `routes` when it has them.
function oxlAudioPlanes(buffer, routes, start, n) {
  if (!routes) {
    const out = new Float32Array(n * buffer.numberOfChannels);
    for (let c = 0; c < buffer.numberOfChannels; c++) {
      out.set(buffer.getChannelData(c).subarray(start, start + n), c * n);
    }
    return out;
  }
  const out = new Float32Array(n * 2);
  const planes = [out.subarray(0, n), out.subarray(n)];
  routes.forEach((weights, c) => {
    const x = buffer.getChannelData(c).subarray(start, start + n);
    for (let side = 0; side < 2; side++) {
      const w = weights[side];
      // Skipped, not weighted by 0: a NaN or infinity in a channel that
      // does not go to this side must not reach it.
      if (w === 0) continue;
      const plane = planes[side];
      for (let i = 0; i < n; i++) plane[i] += w * x[i];
    }
  });
  return out;
}

// An integer header of a response; NaN when it is missing or not one.
function oxlAudioHeader(r, name) {
  const v = r.headers.get(name);
  return v !== null && /^\d+$/.test(v) ? Number(v) : NaN;
}

function oxlBytesOf(source) {
  return ArrayBuffer.isView(source) ?
      new Uint8Array(source.buffer, source.byteOffset, source.byteLength) :
      new Uint8Array(source);
}

// A browser error by its name and message ("EncodingError: Unable to decode
// audio data"); the page's own by its message.
function oxlAudioWhy(e) {
  if (e && e.name && e.name !== 'Error' && e.message) {
    return e.name + ': ' + e.message;
  }
  return oxlWhy(e);
}
