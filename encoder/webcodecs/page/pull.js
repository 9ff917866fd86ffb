'use strict';
// One encoder slot of the page. It claims key-frame segments from the
// encoder's frame server, pulls each segment's frames at most
// `config.ahead` requests ahead, decodes at most `config.decodeAhead` of
// those at a time, encodes them with a VideoEncoder of its own (and a twin
// for the alpha), and flushes at the segment's end, so that all of a
// segment's chunks are sent before its end message. The first frame
// encoded in a segment is a key frame; segments need nothing from each
// other, and the encoder writes them out in order. A frame that does not
// decode gets no VideoFrame: the one before stays on screen through its
// slot. The slot holds at most `ahead` fetched frames, `decodeAhead` of
// them decoded, and `maxQueued` VideoFrames, whatever the input's length.
//
// Nothing waits for a round trip in the steady state, so that a far
// browser keeps its encoders as busy as a near one: a frame's reply tells
// the segment's number of frames once the server knows it, the slot asks
// for none past it, and it claims its next segment as soon as it has asked
// for all of this one's ("?holding=s": it still encodes s), while those
// frames are still on their way.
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
    this.asked = 0;  // frame requests sent and not yet taken up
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
        seg = await (seg.next || this.claim());
        continue;
      }
      // The next segment's first frames are on their way while this one's
      // encoders drain, so that the flush leaves no gap.
      const next = this.claimNext(seg);
      await this.drain(seg);
      this.page.send({segEnd: seg.s, frames: encoded});
      seg = await next;
    }
    this.close();
  }

  // The next segment the frame server hands out, its first requests sent;
  // null once there is none (the input is over) or the page failed.
  // `holding`: the segment this slot still encodes.
  async claim(holding) {
    if (this.page.failure !== null) return null;
    const url = holding === undefined ? this.config.segmentURL :
        this.config.segmentURL + '?holding=' + holding;
    const r = await fetch(url, {cache: 'no-store'});
    if (r.status === 204) return null;
    if (!r.ok) throw new Error('segment claim: status ' + r.status);
    const count = r.headers.get('X-Segment-Frames');
    const seg = {s: Number(r.headers.get('X-Segment')), n: 0,
                 count: count === null ? -1 : Number(count),
                 inFlight: [], decoding: [], next: null, claimed: null,
                 back: false};
    this.fill(seg);
    return seg;
  }

  // The claim of the segment after `seg`, made once; `seg.claimed` once it
  // came.
  claimNext(seg) {
    if (!seg.next) {
      seg.next = this.claim(seg.s).then((next) => {
        seg.claimed = next;
        return next;
      });
      // Awaited later, or never once the page failed.
      seg.next.catch(() => {});
    }
    return seg.next;
  }

  // Asks for frames until the slot has `ahead` requests out: the segment's
  // next ones, unless it is known to have no more, and then the next
  // segment's. Once every frame of a segment is asked for, the next one is
  // claimed.
  fill(seg) {
    while (this.asked < this.config.ahead && !seg.back &&
           (seg.count < 0 || seg.n < seg.count)) {
      seg.inFlight.push(this.pull(seg, seg.n++));
      this.asked++;
    }
    if (seg.count >= 0 && seg.n >= seg.count && !seg.back) {
      this.claimNext(seg);
      if (seg.claimed) this.fill(seg.claimed);
    }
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

  // Frame n of the segment, fetched: {i, t, bytes}; null past the segment's
  // end; {back: true} once the segment went back.
  async pull(seg, n) {
    const r = await fetch(this.config.frameURL + seg.s + '/' + n,
                          {cache: 'no-store'});
    if (r.status === 204) return null;
    if (r.status === 409) return {back: true};
    if (!r.ok) {
      throw new Error('frame ' + seg.s + '/' + n + ': status ' + r.status);
    }
    const count = r.headers.get('X-Segment-Frames');
    if (count !== null && seg.count < 0) {
      seg.count = Number(count);
      if (seg.n >= seg.count && !seg.back) this.claimNext(seg);
    }
    const i = Number(r.headers.get('X-Frame-Index'));
    const t = Number(r.headers.get('X-Frame-Time'));
    return {i, t, bytes: await r.arrayBuffer()};
  }

  // A fetched frame, decoded: {i, t, frame} or {i, t, error}; null and
  // {back: true} as they came.
  async decode(fetched) {
    const f = await fetched;
    if (f === null || f.back) return f;
    try {
      return {i: f.i, t: f.t, frame: await oxlDecodeFrame(
          this.config, f.bytes, f.t, this.config.alpha)};
    } catch (e) {
      return {i: f.i, t: f.t, error: oxlWhy(e)};
    }
  }

  // The next frame of the segment, decoded, with the next few decoding.
  nextDecoded(seg) {
    while (seg.decoding.length < this.config.decodeAhead &&
           seg.inFlight.length > 0) {
      seg.decoding.push(this.decode(seg.inFlight.shift()));
    }
    return seg.decoding.shift();
  }

  // Encodes the segment's frames as they come; the number encoded.
  async encodeSegment(seg) {
    this.segment = seg.s;
    let encoded = 0;
    while (this.page.failure === null) {
      this.fill(seg);
      const p = this.nextDecoded(seg);
      if (p === undefined) break;  // every frame of the segment came
      const f = await p;
      this.asked--;
      if (f === null) {
        // Its end, found by asking past it: nothing more to ask for.
        seg.count = seg.n;
        this.claimNext(seg);
        break;
      }
      if (f.back) {
        seg.back = true;
        break;
      }
      this.fill(seg);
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
    // keeps every decoded frame accounted for.
    for (const p of seg.decoding.concat(seg.inFlight)) {
      const f = await p.catch(() => null);
      this.asked--;
      if (seg.claimed) this.fill(seg.claimed);
      if (f && f.frame) f.frame.close();
    }
    seg.decoding = [];
    seg.inFlight = [];
    return encoded;
  }

  encode(f, key) {
    const frame = f.frame;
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
