'use strict';
// The page's controller, made by oxlPage(config) once the page's scripts
// are loaded:
//   init()  -> promise; checks that the encoders take the configuration,
//              finds the quantizer scale for a constant quality, sends the
//              start message; rejects when the configuration is not taken;
//   start() -> starts `config.encoders` encoder slots, which claim segments
//              until there are none; the page then sends "done".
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

  quantized() {
    return this.config.quantizer >= 0;
  }

  colourConfig() {
    const c = this.config;
    const cfg = {codec: c.codec, width: c.width, height: c.height,
                 framerate: c.framerate};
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
    if (!this.quantized()) return {keyFrame};
    return {keyFrame, vp9: {quantizer: this.quantizer}};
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
    const cfg = this.colourConfig();
    const support = await VideoEncoder.isConfigSupported(cfg);
    if (!support.supported) {
      throw new Error('unsupported configuration ' + JSON.stringify(cfg));
    }
    if (this.quantized()) {
      const top = await oxlQuantizerTop(this.config.codec);
      this.quantizer = oxlQuantizer(this.config.quantizer, top);
    }
    this.send({width: this.config.width, height: this.config.height});
  }

  start() {
    const slots = [];
    for (let e = 0; e < this.config.encoders; e++) {
      slots.push(Promise.resolve()
          .then(() => new OxlEncoderSlot(this).run())
          .catch((e) => this.fail(e)));
    }
    Promise.all(slots).then(() => {
      if (this.failure === null) {
        this.send({done: true, accepted: this.accepted,
                   skipped: this.skipped});
      }
    });
  }
}

function oxlPage(config) {
  const page = new OxlPage(config);
  return {init: () => page.init(), start: () => page.start()};
}
