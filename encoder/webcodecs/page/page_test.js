'use strict';
// The page's scripts on fakes of the browser, as the encoder loads them.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const {FakeEncoder, FakeFrame, FakeServer, browser, config, run, tick} =
    require('./fakes.js');

// The page's messages of one kind.
const chunks = (ctx) => ctx.messages.filter((m) => m.data !== undefined);
const ends = (ctx) => ctx.messages.filter((m) => m.segEnd !== undefined);
// Objects made in the page's realm, as plain ones of the test's.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('slots share the segments the server hands out, each encoded whole ' +
     'and in order', async () => {
  const frames = [3, 2, 4, 1, 3];
  for (const encoders of [1, 2, 3]) {
    const server = new FakeServer(frames);
    const ctx = browser(server);
    await run(ctx, config({encoders}));
    assert.equal(ctx.messages[0].width, 64);
    // Every segment once, with its own frames, the first a key frame.
    assert.deepEqual(ends(ctx).map((m) => m.segEnd).sort(),
                     frames.map((_, s) => s));
    for (const [s, n] of frames.entries()) {
      const mine = chunks(ctx).filter((m) => m.s === s);
      const first = frames.slice(0, s).reduce((a, b) => a + b, 0);
      assert.deepEqual(mine.map((m) => m.t),
                       Array.from({length: n}, (_, i) => (first + i) * 1000));
      assert.deepEqual(mine.map((m) => m.k), mine.map((_, i) => i === 0));
      // A segment's chunks all come before its end.
      const end = ctx.messages.findIndex((m) => m.segEnd === s);
      assert.ok(ctx.messages.indexOf(mine[n - 1]) < end);
      assert.equal(ctx.messages[end].frames, n);
    }
    const done = ctx.messages.at(-1);
    assert.deepEqual(done, {done: true, accepted: 13, skipped: 0});
    assert.equal(FakeEncoder.made.length, encoders);
    assert.equal(FakeFrame.alive, 0);
  }
});

test('the end of the input: a 204 claim ends a slot, a 204 frame its ' +
     'segment', async () => {
  // No segment at all: the page ends at once, having encoded nothing.
  let ctx = browser(new FakeServer([]));
  await run(ctx, config({encoders: 3}));
  assert.deepEqual(ctx.messages.slice(1),
                   [{done: true, accepted: 0, skipped: 0}]);
  // Slots left without a segment end too; "done" comes once, last.
  ctx = browser(new FakeServer([2]));
  await run(ctx, config({encoders: 3}));
  assert.equal(ctx.messages.filter((m) => m.done).length, 1);
  assert.deepEqual(ctx.messages.at(-1), {done: true, accepted: 2, skipped: 0});
  assert.deepEqual(ends(ctx), [{segEnd: 0, frames: 2}]);
});

test('each slot keeps at most `ahead` frame requests in flight', async () => {
  for (const ahead of [1, 3]) {
    const server = new FakeServer([6, 6, 6, 6], {hold: true});
    const ctx = browser(server);
    const cfg = config({encoders: 2, ahead});
    await ctx.oxlStart(cfg);
    for (let i = 0; i < 500 && !ctx.messages.some((m) => m.done); i++) {
      await tick();
      assert.ok(server.inFlight <= cfg.encoders * ahead,
                server.inFlight + ' in flight');
      server.release();
    }
    assert.ok(ctx.messages.some((m) => m.done), 'the page did not end');
    assert.equal(server.maxPerSegment, ahead);
    assert.equal(chunks(ctx).length, 24);
  }
});

test('told its segment\'s length, a slot asks for nothing past it and ' +
     'claims its next while that one\'s last frames travel', async () => {
  const server = new FakeServer([6, 6, 6], {hold: true, count: true});
  const ctx = browser(server);
  // A frame is alive from its decode until the slot hands it on.
  let alive = 0, mostAlive = 0;
  ctx.ImageDecoder = class {
    async decode() {
      mostAlive = Math.max(mostAlive, ++alive);
      return {image: {displayWidth: 64, displayHeight: 48, decoded: true,
                      close() {}}};
    }
    close() {}
  };
  ctx.VideoFrame = class extends FakeFrame {
    close() {
      if (!this.closed && this.source.decoded) alive--;
      super.close();
    }
  };
  const cfg = config({ahead: 4, decodeAhead: 2});
  await ctx.oxlStart(cfg);
  for (let i = 0; i < 500 && !ctx.messages.some((m) => m.done); i++) {
    await tick();
    assert.ok(server.inFlight <= cfg.ahead, server.inFlight + ' in flight');
    server.release();
  }
  assert.ok(ctx.messages.some((m) => m.done), 'the page did not end');
  assert.equal(chunks(ctx).length, 18);
  assert.deepEqual(ends(ctx).map((m) => m.segEnd), [0, 1, 2]);
  // No frame past a segment's end was asked for.
  assert.ok(!server.log.some((e) => /^\d+\/([6-9]|\d\d)$/.test(e)),
            server.log.join(' '));
  // Each next segment was claimed while the slot held its own, with that
  // one's frames still on their way; the window spans the two.
  assert.deepEqual(server.log.filter((e) => e.startsWith('claim')),
                   ['claim', 'claim/0', 'claim/1', 'claim/2']);
  assert.ok(server.claimedWith.slice(1, 3).every((n) => n > 0),
            server.claimedWith.join(' '));
  assert.ok(mostAlive <= cfg.decodeAhead, mostAlive + ' decoded at once');
  assert.equal(FakeFrame.alive, 0);
});

test('a frame that does not decode is skipped, and the slot goes on',
     async () => {
  const server = new FakeServer([3]);
  const ctx = browser(server);
  let calls = 0;
  ctx.ImageDecoder = class {
    async decode() {
      if (++calls === 2) throw new Error('The source image cannot be decoded.');
      return {image: {displayWidth: 64, displayHeight: 48, close() {}}};
    }
    close() {}
  };
  await run(ctx, config());
  assert.deepEqual(ctx.messages.filter((m) => m.skip !== undefined),
                   [{skip: 1, why: 'The source image cannot be decoded.', s: 0}]);
  assert.deepEqual(chunks(ctx).map((m) => m.t), [0, 2000]);
  assert.deepEqual(ctx.messages.at(-1), {done: true, accepted: 2, skipped: 1});
});

test('colour and alpha chunks go out in pairs', () => {
  const ctx = browser(new FakeServer([]));
  const Pairs = vm.runInContext('OxlChunkPairs', ctx);
  const sent = [], failed = [];
  const bytes = (v) => new Uint8Array([v]);
  const pairs = new Pairs(true, () => 7, (m) => sent.push(m),
                          (e) => failed.push(e));
  pairs.colour({t: 0, k: true, bytes: bytes(1), cs: {matrix: 'bt709'}});
  assert.equal(sent.length, 0, 'a colour chunk waits for its alpha');
  pairs.alphaChunk({t: 0, k: true, bytes: bytes(2)});
  // Alpha ahead of colour waits too; a key frame only where both are.
  pairs.alphaChunk({t: 1000, k: true, bytes: bytes(3)});
  pairs.colour({t: 1000, k: false, bytes: bytes(4)});
  assert.deepEqual(plain(sent), [
    {s: 7, t: 0, k: true, data: 'AQ==', a: 'Ag==', cs: {matrix: 'bt709'}},
    {s: 7, t: 1000, k: false, data: 'BA==', a: 'Aw=='},
  ]);
  assert.equal(pairs.waiting(), 0);
  pairs.colour({t: 2000, k: false, bytes: bytes(5)});
  pairs.alphaChunk({t: 2500, k: false, bytes: bytes(6)});
  assert.deepEqual(failed, ['alpha chunk at 2500 beside colour chunk at 2000']);
  // Without alpha a chunk goes out alone, at once.
  const alone = [];
  new Pairs(false, () => 0, (m) => alone.push(m), assert.fail)
      .colour({t: 0, k: true, bytes: bytes(9)});
  assert.deepEqual(plain(alone), [{s: 0, t: 0, k: true, data: 'CQ=='}]);
});

test('a transparent run encodes every frame twice and sends them paired',
     async () => {
  const ctx = browser(new FakeServer([2, 2]));
  await run(ctx, config({alpha: true, encoders: 2, bitrate: 3400000,
                         alphaBitrate: 600000}));
  const sent = chunks(ctx).map((m) => [m.s, m.t, m.a !== undefined]);
  assert.deepEqual(sent.sort((a, b) => a[1] - b[1]),
                   [[0, 0, true], [0, 1000, true], [1, 2000, true],
                    [1, 3000, true]]);
  // Two encoders per slot, the alpha one at its own bitrate.
  const rates = FakeEncoder.made.map((e) => e.config.bitrate).sort();
  assert.deepEqual(rates, [3400000, 3400000, 600000, 600000].sort());
  assert.equal(FakeFrame.alive, 0);
});

test('the quantizer: q spread over the browser\'s scale, found by a probe',
     async () => {
  const ctx = browser(new FakeServer([]));
  const q = (v, top) => vm.runInContext(`oxlQuantizer(${v}, ${top})`, ctx);
  for (const [v, wide, narrow] of [[0, 0, 0], [1, 4, 1], [32, 130, 32],
                                   [62, 251, 62], [63, 255, 63]]) {
    assert.equal(q(v, 255), wide, 'q=' + v + ' of 255');
    assert.equal(q(v, 63), narrow, 'q=' + v + ' of 63');
  }
  const probe = () => vm.runInContext('oxlQuantizerTop("vp09.00.10.08")', ctx);
  // Wide: noise at 255 comes out far smaller than at 63.
  FakeEncoder.size = (o) => (o.vp9.quantizer >= 255 ? 100 : 1000);
  assert.equal(await probe(), 255);
  // Narrow: 255 is clamped to 63, and the two are the same.
  FakeEncoder.size = () => 1000;
  assert.equal(await probe(), 63);
  // Every frame of a constant-quality run gets the mapped quantizer.
  FakeEncoder.size = (o) => (o.vp9 && o.vp9.quantizer >= 255 ? 100 : 1000);
  const server = new FakeServer([2]);
  const run2 = browser(server);
  await run(run2, config({quantizer: 63, bitrate: 0}));
  const page = FakeEncoder.made.at(-1);
  assert.equal(page.config.bitrateMode, 'quantizer');
  assert.deepEqual(page.encoded.map((e) => e.options.vp9.quantizer), [255, 255]);
  // AV1's quantizer goes under its own name, probe included.
  FakeEncoder.size = (o) => (o.av1 && o.av1.quantizer >= 255 ? 100 : 1000);
  const av1 = browser(new FakeServer([1]));
  await run(av1, config({codec: 'av01.0.08M.08', quantizer: 32, bitrate: 0}));
  assert.deepEqual(plain(FakeEncoder.made.at(-1).encoded.map((e) => e.options)),
                   [{keyFrame: true, av1: {quantizer: 130}}]);
  FakeEncoder.size = () => 10;
});

test('a configuration the browser refuses fails the page as such', async () => {
  const ctx = browser(new FakeServer([2]));
  await run(ctx, config({encoders: 2, width: 65536}));
  assert.deepEqual(
      ctx.messages.filter((m) => m.error !== undefined).map((m) => m.error),
      ['unsupported configuration {"codec":"vp09.00.10.08","width":65536,' +
       '"height":48,"framerate":30,"contentHint":"detail",' +
       '"bitrate":4000000}: ' +
       'Invalid width; expected range from 1 to 8192']);
  assert.ok(!ctx.messages.some((m) => m.done));
});

test('the page chooses its slots from the cores when not told', async () => {
  for (const [cores, slots] of [[undefined, 1], [1, 1], [2, 1], [3, 2],
                                [5, 2], [6, 3], [64, 3]]) {
    const ctx = browser(new FakeServer([]));
    ctx.navigator = {hardwareConcurrency: cores};
    assert.equal(await run(ctx, config({encoders: 0})), slots, 'cores ' + cores);
  }
  assert.equal(await run(browser(new FakeServer([])), config({encoders: 5})), 5);
  for (const [cores, slots] of [[2, 1], [5, 2], [11, 3], [12, 5], [64, 5]]) {
    const ctx = browser(new FakeServer([]));
    ctx.navigator = {hardwareConcurrency: cores};
    assert.equal(await run(ctx, config({encoders: 0, codec: 'av01.0.08M.08'})),
                 slots, 'AV1 at cores ' + cores);
  }
});

test('a segment answered 409 goes back: the page says so after the last ' +
     'chunk of what it encoded of it, and claims again', async () => {
  for (const alpha of [false, true]) {
    const server = new FakeServer([3, 3]);
    const ctx = browser(server);
    const fetch = ctx.fetch;
    let gaveBack = false;
    ctx.fetch = (url) => {
      if (!gaveBack && url.endsWith('/frame/1/2')) {
        gaveBack = true;
        server.next = 1;  // handed out again, to the next claim
        return Promise.resolve({status: 409, ok: false,
                                headers: {get: () => null}});
      }
      return fetch(url);
    };
    await run(ctx, config({encoders: 1, alpha}));
    const back = ctx.messages.findIndex((m) => m.back !== undefined);
    assert.deepEqual(plain(ctx.messages[back]), {back: 1});
    assert.equal(ctx.messages.filter((m) => m.back !== undefined).length, 1);
    // What went out of the dropped encoding came before; after, the new
    // one alone, whole, from a key frame.
    const ones = ctx.messages.slice(back + 1)
        .filter((m) => m.data !== undefined && m.s === 1);
    assert.deepEqual(ones.map((m) => m.t), [3000, 4000, 5000]);
    assert.deepEqual(ones.map((m) => m.k), [true, false, false]);
    assert.deepEqual(ends(ctx), [{segEnd: 0, frames: 3},
                                 {segEnd: 1, frames: 3}]);
    assert.deepEqual(ctx.messages.at(-1),
                     {done: true, accepted: 6, skipped: 0});
    assert.equal(FakeFrame.alive, 0);
  }
});
