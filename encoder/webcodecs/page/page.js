'use strict';
// The page's controller. oxlStart(config), once the page's scripts are
// loaded, starts the page and resolves to its number of encoder slots:
//   init()  checks that VideoEncoder exists, finds the quantizer scale for
//           a constant quality, and sends the start message;
//   start() starts the encoder slots, which claim segments until there are
//           none, and with `config.audioURL` the audio task (audio.js);
//           once all of them ended the page sends "done".
// The browser's verdict on the configuration is the slots' encoders' own:
// asking first (isConfigSupported) makes a throwaway encoder of the
// video's size, some 100 ms at 1080p, before the first frame. A refused
// configuration is told as such ("unsupported configuration ...").
// Messages go to the binding `config.binding` as JSON text (see
// page_script.h).
class OxlPage {
  constructor(config) {
    this.config = config;
    this.binding = globalThis[config.binding];
    this.failure = null;
    this.accepted = 0;
    this.skipped = 0;
    this.quantizer = -1;  // set by init() for a constant quality
    this.workerURL = null;
    this.encoders = config.encoders > 0 ? config.encoders :
        oxlSlotsFor(globalThis.navigator ? navigator.hardwareConcurrency : 1,
                    config.codec);
  }

  send(msg) {
    this.binding(JSON.stringify(msg));
  }

  // The first failure is the page's; it stops every slot.
  fail(e) {
    if (this.failure !== null) return;
    this.failure = oxlWhy(e);
    this.send({error: this.failure});
  }

  // The audio's failure stops the page as fail() does, told apart.
  failAudio(text) {
    if (this.failure !== null) return;
    this.failure = text;
    this.send({audioError: text});
  }

  // An encoder's failure, a refused configuration told as such.
  encoderFailed(e) {
    if (e && e.name === 'NotSupportedError') {
      this.fail('unsupported configuration ' +
                JSON.stringify(this.colourConfig()) + ': ' + oxlWhy(e));
    } else {
      this.fail(e);
    }
  }

  quantized() {
    return this.config.quantizer >= 0;
  }

  colourConfig() {
    const c = this.config;
    const cfg = {codec: c.codec, width: c.width, height: c.height,
                 framerate: c.framerate};
    // VP9 tuned for detail keeps more of it per byte: at 1080p and 4 Mbit/s,
    // 0.66 dB more PSNR in 4 % fewer bytes on testsrc2, 0.36 to 0.45 dB on
    // a Mandelbrot zoom and on grainy frames, every frame kept, for about 5 %
    // more CPU. AV1 gained 0.5 dB but overshot the bitrate by 7 %, so it
    // stays untuned.
    if (c.codec.startsWith('vp09')) cfg.contentHint = 'detail';
    if (this.quantized()) {
      cfg.bitrateMode = 'quantizer';
    } else {
      cfg.bitrate = c.bitrate;
    }
    return cfg;
  }

  // The alpha stream has a bitrate of its own beside the colour's.
  alphaConfig() {
    const cfg = this.colourConfig();
    if (!this.quantized()) cfg.bitrate = this.config.alphaBitrate;
    return cfg;
  }

  encodeOptions(keyFrame) {
    return oxlEncodeOptions(this.config.codec, keyFrame,
                            this.quantized() ? this.quantizer : -1);
  }

  alphaWorkerURL() {
    if (this.workerURL === null) {
      this.workerURL = URL.createObjectURL(new Blob(
          ['(' + oxlAlphaWorker.toString() + ')()'],
          {type: 'text/javascript'}));
    }
    return this.workerURL;
  }

  async init() {
    if (typeof VideoEncoder === 'undefined') {
      throw new Error('VideoEncoder is not available (secure context: ' +
                      globalThis.isSecureContext + ')');
    }
    if (this.quantized()) {
      const top = await oxlQuantizerTop(this.config.codec);
      this.quantizer = oxlQuantizer(this.config.quantizer, top);
    }
    this.send({width: this.config.width, height: this.config.height});
  }

  start() {
    const tasks = [];
    for (let e = 0; e < this.encoders; e++) {
      tasks.push(Promise.resolve()
          .then(() => new OxlEncoderSlot(this).run())
          .catch((e) => this.encoderFailed(e)));
    }
    if (this.config.audioURL) {
      tasks.push(Promise.resolve().then(() => new OxlAudio(this).run()));
    }
    Promise.all(tasks).then(() => {
      if (this.failure === null) {
        this.send({done: true, accepted: this.accepted,
                   skipped: this.skipped});
      }
    });
  }
}

async function oxlStart(config) {
  const page = new OxlPage(config);
  await page.init();
  page.start();
  return page.encoders;
}

// Segments side by side, by the browser's cores: one encoder at two cores,
// where a second only takes turns on the same cores. The browser's AV1
// encoder keeps fewer cores busy than its VP9 one, so on a large machine
// AV1 takes more slots: at 15 cores, 1080p, 5 slots took 1.13 times VP9's
// 3 and 6 slots 1.22 times, where 3 slots took 1.33 times.
function oxlSlotsFor(cores, codec) {
  if (!(cores > 2)) return 1;
  if (cores <= 5) return 2;
  return codec.startsWith('av01') && cores >= 12 ? 5 : 3;
}
