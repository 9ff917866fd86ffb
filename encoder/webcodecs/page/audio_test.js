'use strict';
// The page's audio task on fakes of the browser, beside the video slots.
const test = require('node:test');
const assert = require('node:assert/strict');
const {AUDIO_URL, FakeAudioData, FakeAudioEncoder, FakeAudioServer,
       FakeOfflineAudioContext, FakeServer, audioBuffer, browser, config, run,
       tick} = require('./fakes.js');

const audioConfig = (overrides = {}) =>
    config(Object.assign({audioURL: AUDIO_URL}, overrides));
const isAudio = (m) => m.audioHead !== undefined || m.audio !== undefined ||
    m.audioEnd !== undefined || m.audioError !== undefined;
const audioMessages = (ctx) => ctx.messages.filter(isAudio);
const failures = (ctx) => ctx.messages.filter(
    (m) => m.error !== undefined || m.audioError !== undefined);
const headBase64 = () =>
    Buffer.from(FakeAudioEncoder.head()).toString('base64');
// Samples no two of which are alike, a frame's channels apart.
const ramp = (n) => Float32Array.from({length: n}, (_, i) => (i % 4093) / 4096);
const claimPcm = (rate, channels, startUs = 0) => ({status: 200, headers: {
  'X-Audio-Kind': 'pcm', 'X-Audio-Start-Us': String(startUs),
  'X-Audio-Rate': String(rate), 'X-Audio-Channels': String(channels)}});
const claimFile = (startUs = 0) => ({status: 200, headers: {
  'X-Audio-Kind': 'file', 'X-Audio-Start-Us': String(startUs)}});
// An encoded AudioData's channel c, as a plain array.
const channel = (d, c) => Array.from(d.planes[c]);

// Waits until the page sent "done" or failed, and a little more, so that
// anything sent late is seen.
async function ended(ctx) {
  for (let i = 0; i < 10000 && failures(ctx).length === 0 &&
                  !ctx.messages.some((m) => m.done); i++) {
    await tick();
  }
  for (let i = 0; i < 50; i++) await tick();
}

// Starts the page as the encoder does and waits until it ended.
async function settle(ctx, cfg) {
  await run(ctx, cfg);
  await ended(ctx);
}

test('pcm: slices asked for in turn, the next before this one is ' +
     'encoded, then 40 ms of silence, the flush and the end', async () => {
  // 44.1 kHz stereo from the start; 48 kHz mono taken over at 1.234567 s,
  // frame 59259.
  for (const [rate, channels, startUs, first] of [[44100, 2, 0, 0],
                                                  [48000, 1, 1234567, 59259]]) {
    const total = first + 3500;
    const samples = ramp(total * channels);
    const audio = new FakeAudioServer({claim: claimPcm(rate, channels, startUs),
                                       samples, channels, slice: 1000});
    const ctx = browser(new FakeServer([2, 2]), audio);
    await settle(ctx, audioConfig({encoders: 2}));
    assert.deepEqual(audio.log, ['claim', 'pcm/' + first,
                                 'pcm/' + (first + 1000),
                                 'pcm/' + (first + 2000),
                                 'pcm/' + (first + 3000),
                                 'pcm/' + (first + 3500)]);
    assert.equal(audio.maxInFlight, 2);
    const [encoder] = FakeAudioEncoder.made;
    assert.deepEqual({...encoder.config, opus: {...encoder.config.opus}},
                     {codec: 'opus', sampleRate: rate,
                      numberOfChannels: channels, bitrate: 96000,
                      opus: {frameDuration: 20000}});
    // Each slice at its first frame's time, the samples as served, then
    // the silence right after the last of them.
    const at = (f) => Math.round(f * 1e6 / rate);
    const tail = Math.round(rate * 0.04);
    const frames = [first, first + 1000, first + 2000, first + 3000];
    assert.deepEqual(encoder.encoded.map((d) => d.timestamp),
                     [...frames, first + 3500].map(at));
    assert.deepEqual(encoder.encoded.map((d) => d.planes[0].length),
                     [1000, 1000, 1000, 500, tail]);
    for (let c = 0; c < channels; c++) {
      const sent = encoder.encoded.slice(0, 4).flatMap((d) => channel(d, c));
      const served = Array.from(samples.subarray(first * channels))
          .filter((_, i) => i % channels === c);
      assert.deepEqual(sent, served);
      assert.ok(encoder.encoded[4].planes[c].every((x) => x === 0));
    }
    // The head before the first chunk, every chunk in order, the end at
    // the last real sample, and "done" only after it.
    const sent = audioMessages(ctx);
    assert.deepEqual(sent[0], {audioHead: headBase64()});
    assert.deepEqual(sent.slice(1, -1).map((m) => [m.at, m.ad, m.audio]),
                     encoder.encoded.map((d, i) => [
                       d.timestamp, Math.round(d.planes[0].length * 1e6 / rate),
                       Buffer.alloc(3, i).toString('base64')]));
    assert.deepEqual(sent.at(-1), {audioEnd: at(first + 3500)});
    assert.ok(ctx.messages.indexOf(sent.at(-1)) <
              ctx.messages.findIndex((m) => m.done));
    assert.deepEqual(ctx.messages.at(-1), {done: true, accepted: 4, skipped: 0});
    assert.equal(encoder.state, 'closed');
    assert.equal(FakeAudioData.alive, 0);
  }
});

test('pcm: a slow encoder holds the page to three AudioData queued and ' +
     'two slices in flight', async () => {
  const audio = new FakeAudioServer({claim: claimPcm(48000, 2),
                                     samples: ramp(2 * 4000), slice: 100});
  const ctx = browser(new FakeServer([1]), audio);
  let encoder = null;
  ctx.AudioEncoder = class extends FakeAudioEncoder {
    constructor(init) {
      super(init);
      this.paused = true;
      encoder = this;
    }
  };
  const cfg = audioConfig();
  await ctx.oxlStart(cfg);
  for (let i = 0; i < 300; i++) await tick();
  assert.equal(encoder.queue.length, 3);
  assert.ok(audio.log.length <= 6, audio.log.join(' '));
  encoder.resume();
  await ended(ctx);
  assert.equal(encoder.maxQueued, 3);
  assert.equal(audio.maxInFlight, 2);
  assert.equal(encoder.encoded.length, 41);  // 40 slices and the silence
  assert.deepEqual(audioMessages(ctx).at(-1), {audioEnd: 83333});
});

test('packets of nothing but the closing silence are not sent', async () => {
  // 20 ms of samples; the encoder's flush then gives its look-ahead's
  // packets, as a real one does. A packet plays from 6.5 ms (the pre-skip)
  // before its time: the one at 26 ms still holds the last 0.5 ms of
  // samples, the one at 46 ms silence alone.
  const audio = new FakeAudioServer({claim: claimPcm(48000, 2),
                                     samples: ramp(2 * 960), slice: 960});
  const ctx = browser(new FakeServer([1]), audio);
  ctx.AudioEncoder = class extends FakeAudioEncoder {
    async flush() {
      await super.flush();
      for (const timestamp of [26000, 46000]) {
        this.output({timestamp, duration: 20000, type: 'key', byteLength: 3,
                     copyTo: (bytes) => bytes.fill(9)}, {});
      }
    }
  };
  await settle(ctx, audioConfig());
  const sent = audioMessages(ctx);
  assert.deepEqual(sent.filter((m) => m.at !== undefined).map((m) => m.at),
                   [0, 20000, 26000]);
  assert.deepEqual(sent.at(-1), {audioEnd: 20000});
});

test('a 409 stops the audio at once: nothing more about it is sent, and ' +
     'the video goes on', async () => {
  const stereo = [ramp(3 * 48000), ramp(3 * 48000)];
  for (const [name, claim, answers] of [
    ['pcm', claimPcm(48000, 2), {'pcm/2000': 409}],
    ['file pace', claimFile(), {'pace/1000000': 409}],
    ['file', claimFile(), {'file': 409}],
  ]) {
    let mark = -1, encoder = null;
    const audio = new FakeAudioServer({
      claim, answers, samples: ramp(2 * 5000), slice: 1000,
      // The encoder holds what it has when the 409 comes, so that chunks
      // it would give later are seen.
      onAnswer: (path, status) => {
        if (status !== 409) return;
        mark = ctx.messages.length;
        if (encoder) encoder.paused = true;
      }});
    const ctx = browser(new FakeServer([3, 3]), audio);
    ctx.AudioEncoder = class extends FakeAudioEncoder {
      constructor(init) {
        super(init);
        encoder = this;
      }
    };
    FakeOfflineAudioContext.decode = () => audioBuffer(stereo);
    await settle(ctx, audioConfig());
    if (encoder) {
      encoder.resume();
      for (let i = 0; i < 50; i++) await tick();
      assert.equal(encoder.state, 'closed', name);
    }
    assert.ok(mark >= 0, name);
    assert.deepEqual(ctx.messages.slice(mark).filter(isAudio), [], name);
    assert.equal(audio.log.at(-1), Object.keys(answers)[0], name);
    assert.deepEqual(ctx.messages.at(-1), {done: true, accepted: 6, skipped: 0},
                     name);
    assert.equal(FakeAudioData.alive, 0, name);
  }
});

test('file: decoded at 48 kHz, encoded a second at a time, each second ' +
     'asked leave for, six channels mixed to two', async () => {
  // 5.1 as FL FR FC LFE BL BR; the LFE is NaN and must not reach the mix.
  const length = 2 * 48000 + 100;
  const planes = [1, 2, 3, NaN, 5, 6].map((c) => Float32Array.from(
      {length}, (_, i) => c / 8 + (i % 1000) / 4096));
  const g = 0.707;
  const left = (i) => planes[0][i] + g * planes[2][i] + g * planes[4][i];
  const right = (i) => planes[1][i] + g * planes[2][i] + g * planes[5][i];
  for (const [startUs, answers, paces, slices, endUs] of [
    [0, {}, [0, 1000000, 2000000], [48000, 48000, 100], 2002083],
    // Taken over half way through the first second.
    [500000, {}, [500000, 1500000], [48000, 24100], 2002083],
    // The video ended after a second.
    [0, {'pace/1000000': 204}, [0, 1000000], [48000], 1000000],
  ]) {
    const name = 'from ' + startUs + ' ' + JSON.stringify(answers);
    const file = new ArrayBuffer(5);
    const audio = new FakeAudioServer({claim: claimFile(startUs), file,
                                       answers});
    const ctx = browser(new FakeServer([1]), audio);
    let decoded = null;
    FakeOfflineAudioContext.decode = (bytes, options) => {
      decoded = {bytes, options};
      return audioBuffer(planes);
    };
    await settle(ctx, audioConfig());
    assert.equal(decoded.bytes, file, name);
    assert.deepEqual({...decoded.options},
                     {numberOfChannels: 2, length: 1, sampleRate: 48000});
    assert.deepEqual(audio.log, ['claim', 'file',
                                 ...paces.map((us) => 'pace/' + us)], name);
    const [encoder] = FakeAudioEncoder.made;
    assert.equal(encoder.config.sampleRate, 48000);
    assert.equal(encoder.config.numberOfChannels, 2);
    assert.deepEqual(encoder.encoded.map((d) => d.timestamp),
                     [...paces.slice(0, slices.length), endUs], name);
    assert.deepEqual(encoder.encoded.map((d) => d.planes[0].length),
                     [...slices, 1920], name);
    const first = Math.round(startUs * 0.048);
    const real = encoder.encoded.slice(0, -1);
    for (const [c, mix] of [[0, left], [1, right]]) {
      const got = real.flatMap((d) => channel(d, c));
      got.forEach((x, k) => assert.ok(Math.abs(x - mix(first + k)) < 1e-6,
                                      name + ' channel ' + c + ' frame ' +
                                      (first + k) + ': ' + x));
    }
    assert.deepEqual(audioMessages(ctx).at(-1), {audioEnd: endUs}, name);
    assert.ok(ctx.messages.at(-1).done, name);
    assert.equal(FakeAudioData.alive, 0);
  }
});

test('file: one or two channels kept, more placed as the WAV reader ' +
     'places them and mixed to two', async () => {
  const g = 0.707;
  const weights = {FL: [1, 0], FR: [0, 1], FC: [g, g], BC: [g, g],
                   BL: [g, 0], SL: [g, 0], BR: [0, g], SR: [0, g],
                   LFE: [0, 0], '-': [0, 0]};
  for (const layout of ['FL FR FC', 'FL FR BL BR', 'FL FR FC BL BR',
                        'FL FR FC LFE BL BR', 'FL FR FC LFE BL BR BC',
                        'FL FR FC LFE BL BR SL SR',
                        'FL FR FC LFE BL BR SL SR - -']) {
    const speakers = layout.split(' ');
    // Channel c carries 2^c, so that each one's weight shows in the sum.
    const planes = speakers.map((_, c) => new Float32Array(4).fill(2 ** c));
    const audio = new FakeAudioServer({claim: claimFile()});
    const ctx = browser(new FakeServer([]), audio);
    FakeOfflineAudioContext.decode = () => audioBuffer(planes);
    await settle(ctx, audioConfig());
    const [encoder] = FakeAudioEncoder.made;
    for (const side of [0, 1]) {
      const want = speakers.reduce((s, p, c) => s + weights[p][side] * 2 ** c,
                                   0);
      const got = encoder.encoded[0].planes[side];
      assert.ok(got.every((x) => Math.abs(x - want) < 1e-4),
                layout + ' side ' + side + ': ' + got[0] + ' not ' + want);
    }
  }
  for (const channels of [1, 2]) {
    const planes = Array.from({length: channels}, (_, c) => ramp(10).map(
        (x) => x + c));
    const ctx = browser(new FakeServer([]),
                        new FakeAudioServer({claim: claimFile()}));
    FakeOfflineAudioContext.decode = () => audioBuffer(planes);
    await settle(ctx, audioConfig());
    const [encoder] = FakeAudioEncoder.made;
    assert.equal(encoder.config.numberOfChannels, channels);
    assert.deepEqual(encoder.encoded[0].planes, planes);
  }
});

test('an audio failure is told once, as the audio\'s, and stops the page',
     async () => {
  const pcm = claimPcm(48000, 2);
  const samples = ramp(2 * 5000);
  for (const [claim, options, text] of [
    [claimFile(), {}, 'EncodingError: Unable to decode audio data'],
    [{status: 500}, {}, 'audio claim: status 500'],
    [{status: 200, headers: {'X-Audio-Kind': 'ogg', 'X-Audio-Start-Us': '0'}},
     {}, 'audio claim: unknown kind "ogg"'],
    [claimPcm(48000, 6), {}, 'audio claim: X-Audio-Rate 48000, ' +
                             'X-Audio-Channels 6'],
    [pcm, {answers: {'pcm/1000': 500}}, 'audio pcm/1000: status 500'],
    [pcm, {answers: {'pcm/0': {status: 200,
                               headers: {'X-Audio-Frames': '1000'},
                               body: new ArrayBuffer(4000)}}},
     'audio pcm/0: 4000 bytes for 1000 frames of 2 channels'],
    [pcm, {failOn: 2}, 'EncodingError: Encoding error.'],
    [pcm, {cfg: {audioBitrate: 1000}},
     'unsupported audio configuration {"codec":"opus","sampleRate":48000,' +
     '"numberOfChannels":2,"bitrate":1000,"opus":{"frameDuration":20000}}: ' +
     'Opus refuses 2 channels at 1000 bit/s'],
    // The video's failure comes first: it alone is told, and the audio
    // stops without an end, or fails unheard.
    [pcm, {cfg: {width: 65536}}, null],
    [{status: 500}, {cfg: {width: 65536}, holdClaim: true}, null],
  ]) {
    const name = text || 'the video fails';
    const video = new FakeServer(Array(20).fill(2));
    const audio = new FakeAudioServer({claim, samples, ...options});
    const ctx = browser(video, audio);
    FakeAudioEncoder.failOn = options.failOn || 0;
    await settle(ctx, audioConfig(options.cfg));
    if (options.holdClaim) {
      audio.answerClaim();
      await ended(ctx);
    }
    const told = failures(ctx);
    assert.equal(told.length, 1, name + ': ' + JSON.stringify(told));
    if (text) {
      assert.deepEqual(told[0], {audioError: text});
    } else {
      assert.match(told[0].error, /^unsupported configuration/);
    }
    assert.ok(!ctx.messages.some((m) => m.done || m.audioEnd !== undefined),
              name);
    assert.ok(video.next < 20, name + ': the video went on');
    for (const e of FakeAudioEncoder.made) assert.equal(e.state, 'closed');
    assert.equal(FakeAudioData.alive, 0, name);
  }
});

test('"done" waits for the audio; a 204 claim ends it with nothing sent',
     async () => {
  const audio = new FakeAudioServer({claim: {status: 204}, holdClaim: true});
  const ctx = browser(new FakeServer([2, 2]), audio);
  await ctx.oxlStart(audioConfig());
  for (let i = 0; i < 200; i++) await tick();
  assert.equal(ctx.messages.filter((m) => m.segEnd !== undefined).length, 2);
  assert.ok(!ctx.messages.some((m) => m.done), 'done before the audio');
  audio.answerClaim();
  for (let i = 0; i < 10; i++) await tick();
  assert.deepEqual(ctx.messages.at(-1),
                   {done: true, accepted: 4, skipped: 0});
  assert.deepEqual(audioMessages(ctx), []);
  assert.deepEqual(audio.log, ['claim']);
  assert.equal(FakeAudioEncoder.made.length, 0);
});

test('without audio the page sends what it sent before, and asks nothing ' +
     'of the audio server', async () => {
  const sent = [];
  for (const cfg of [config(), config({audioURL: undefined,
                                       audioBitrate: undefined})]) {
    const audio = new FakeAudioServer({claim: claimPcm(48000, 2)});
    const ctx = browser(new FakeServer([2, 1]), audio);
    await settle(ctx, cfg);
    assert.deepEqual(audio.log, []);
    assert.equal(FakeAudioEncoder.made.length, 0);
    sent.push(JSON.stringify(ctx.messages));
  }
  assert.equal(sent[0], sent[1]);
});
