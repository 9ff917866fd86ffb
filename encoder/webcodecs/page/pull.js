'use strict';
// One encoder slot of the page. It claims key-frame segments from the
// encoder's frame server, pulls each segment's frames at most
// `config.ahead` requests ahead, encodes them with a VideoEncoder of its
// own (and a twin for the alpha), and flushes at the segment's end, so that
// all of a segment's chunks are sent before its end message. The first
// frame encoded in a segment is a key frame; segments need nothing from
// each other, and the encoder writes them out in order. A frame that does
// not decode gets no VideoFrame: the one before stays on screen through its
// slot. The slot holds at most `ahead` fetched frames and `maxQueued`
// VideoFrames, whatever the input's length.
//
// A frame answered 409 means the segment went back to the frame server
// (its frames could not be read while a segment of a lost browser waited
// to be encoded again): the slot drops what it encoded of it, says so
// ({back: s}, after the last of its chunks), and claims again.
class OxlEncoderSlot {
  constructor(page) {
    this.page = page;
    this.config = page.config;
    this.segment = -1;
    this.dropping = false;  // the segment went back: its chunks are dropped
    this.pairs = new OxlChunkPairs(this.config.alpha, () => this.segment,
                                   (m) => { if (!this.dropping) page.send(m); },
                                   (e) => page.fail(e));
    this.dequeued = null;
    this.reading = 0;  // frames with the alpha worker
    this.first = true;
    this.encoder = null;
    this.twin = null;
    this.reader = null;
  }

  makeEncoders() {
    this.encoder = this.newEncoder((chunk, meta) => this.colour(chunk, meta));
    this.encoder.configure(this.page.colourConfig());
    if (this.config.alpha) this.startAlpha();
  }

  newEncoder(output) {
    const encoder = new VideoEncoder({
      output, error: (e) => this.page.encoderFailed(e)});
    encoder.ondequeue = () => this.wake();
    return encoder;
  }

  startAlpha() {
    this.twin = this.newEncoder((chunk) => this.pairs.alphaChunk({
      t: chunk.timestamp, k: chunk.type === 'key', bytes: oxlChunkBytes(chunk),
    }));
    this.twin.configure(this.page.alphaConfig());
    this.reader = new Worker(this.page.alphaWorkerURL());
    this.reader.onmessage = (e) => {
      this.reading--;
      if (e.data.error !== undefined) {
        this.page.fail('alpha: ' + e.data.error);
      } else if (this.page.failure === null) {
        this.twin.encode(e.data.alpha, this.page.encodeOptions(e.data.key));
      }
      if (e.data.alpha) e.data.alpha.close();
      this.wake();
    };
    this.reader.onerror = (e) => {
      this.page.fail('alpha worker: ' + oxlWhy(e));
      this.wake();
    };
  }

  colour(chunk, meta) {
    const c = {t: chunk.timestamp, k: chunk.type === 'key',
               bytes: oxlChunkBytes(chunk)};
    const cs = meta && meta.decoderConfig && meta.decoderConfig.colorSpace;
    if (this.first && cs) {
      this.first = false;
      c.cs = {primaries: cs.primaries || '', transfer: cs.transfer || '',
              matrix: cs.matrix || '', fullRange: cs.fullRange};
    }
    this.pairs.colour(c);
  }

  wake() {
    if (this.dequeued) this.dequeued();
  }

  // Resolves when an encoder's queue shrank or a frame came back from the
  // alpha worker.
  room() {
    return new Promise((resolve) => { this.dequeued = resolve; });
  }

  queued() {
    return Math.max(this.encoder.encodeQueueSize, this.twin ?
        this.twin.encodeQueueSize + this.reading : 0);
  }

  async run() {
    // Encoders are made once the slot has a segment: a short input leaves
    // most slots without one, and encoders that start up side by side slow
    // each other's start (a one-frame 1080p run took 30 ms longer with all
    // three made at once). Making one takes the page's main thread for
    // about a millisecond, while the segment's first frames travel.
    let seg = await this.claim();
    if (seg === null) return;
    this.makeEncoders();
    while (seg !== null) {
      const encoded = await this.encodeSegment(seg);
      if (seg.back) {
        await this.giveBack(seg, encoded);
        seg = await this.claim();
        continue;
      }
      // The next segment's first frames are asked for while this one's
      // encoders drain, so that the flush leaves no gap.
      const next = this.claim();
      await this.drain(seg);
      this.page.send({segEnd: seg.s, frames: encoded});
      seg = await next;
    }
    this.close();
  }

  // The next segment the frame server hands out, its first requests sent;
  // null once there is none (the input is over) or the page failed.
  async claim() {
    if (this.page.failure !== null) return null;
    const r = await fetch(this.config.segmentURL, {cache: 'no-store'});
    if (r.status === 204) return null;
    if (!r.ok) throw new Error('segment claim: status ' + r.status);
    const seg = {s: Number(r.headers.get('X-Segment')), n: 0, inFlight: []};
    for (let k = 0; k < this.config.ahead; k++) {
      seg.inFlight.push(this.pull(seg.s, seg.n++));
    }
    return seg;
  }

  // What the encoders made of a segment that went back is dropped: they
  // are drained with their chunks let go, and the server hears that none
  // of the segment's chunks follow.
  async giveBack(seg, encoded) {
    this.page.accepted -= encoded;
    this.dropping = true;
    try {
      await this.flushEncoders();
    } finally {
      this.dropping = false;
      this.pairs.colours.length = 0;
      this.pairs.alphas.length = 0;
    }
    this.page.send({back: seg.s});
  }

  async flushEncoders() {
    await this.encoder.flush();
    if (this.twin) {
      while (this.reading > 0 && this.page.failure === null) {
        await this.room();
      }
      await this.twin.flush();
    }
  }

  // Frame n of segment s, decoded: {i, t, bitmap}, with alpha {i, t, frame},
  // or {i, t, error}; null past the segment's end; {back: true} once the
  // segment went back.
  async pull(s, n) {
    const r = await fetch(this.config.frameURL + s + '/' + n,
                          {cache: 'no-store'});
    if (r.status === 204) return null;
    if (r.status === 409) return {back: true};
    if (!r.ok) throw new Error('frame ' + s + '/' + n + ': status ' + r.status);
    const i = Number(r.headers.get('X-Frame-Index'));
    const t = Number(r.headers.get('X-Frame-Time'));
    const blob = await r.blob();
    try {
      if (this.config.alpha) {
        return {i, t, frame: await oxlDecodeStraight(this.config, blob, t)};
      }
      return {i, t, bitmap: await oxlDecodeBitmap(this.config, blob)};
    } catch (e) {
      return {i, t, error: oxlWhy(e)};
    }
  }

  // Encodes the segment's frames as they come; the number encoded.
  async encodeSegment(seg) {
    this.segment = seg.s;
    let encoded = 0;
    while (seg.inFlight.length > 0 && this.page.failure === null) {
      const f = await seg.inFlight.shift();
      if (f === null) break;
      if (f.back) {
        seg.back = true;
        break;
      }
      seg.inFlight.push(this.pull(seg.s, seg.n++));
      if (f.error !== undefined) {
        this.page.skipped++;
        this.page.send({skip: f.i, why: f.error, s: seg.s});
        continue;
      }
      while (this.queued() >= this.config.maxQueued &&
             this.page.failure === null) {
        await this.room();
      }
      this.encode(f, encoded === 0);
      encoded++;
      this.page.accepted++;
    }
    // The requests past the end come back empty too; waiting for them
    // keeps every bitmap accounted for.
    for (const p of seg.inFlight) {
      const f = await p.catch(() => null);
      if (f && f.bitmap) f.bitmap.close();
      if (f && f.frame) f.frame.close();
    }
    return encoded;
  }

  encode(f, key) {
    let frame = f.frame;
    if (!frame) {
      frame = new VideoFrame(f.bitmap, {timestamp: f.t});
      f.bitmap.close();
    }
    if (this.reader) {
      const copy = frame.clone();
      this.reading++;
      this.reader.postMessage({frame: copy, key, width: this.config.width,
                               height: this.config.height}, [copy]);
    }
    this.encoder.encode(frame, this.page.encodeOptions(key));
    frame.close();
  }

  // Waits for every chunk of the segment, the alpha stream's too.
  async drain(seg) {
    await this.flushEncoders();
    if (this.pairs.waiting() > 0) {
      throw new Error('segment ' + seg.s + ': ' + this.pairs.colours.length +
                      ' colour and ' + this.pairs.alphas.length +
                      ' alpha chunks without their twin');
    }
  }

  close() {
    this.encoder.close();
    if (this.twin) this.twin.close();
    if (this.reader) this.reader.terminate();
  }
}

function oxlChunkBytes(chunk) {
  const bytes = new Uint8Array(chunk.byteLength);
  chunk.copyTo(bytes);
  return bytes;
}

function oxlWhy(e) {
  return String((e && e.message) || e);
}
