'use strict';
// OXL_QUALITY's q, 0 (best) to 63 (smallest), spread over a quantizer scale
// that runs from 0 to `top`.
function oxlQuantizer(q, top) {
  return Math.round(q * top / 63);
}

// encode()'s options for a key frame or not, at `quantizer` when it is not
// negative: the quantizer goes under the codec's own name.
function oxlEncodeOptions(codec, keyFrame, quantizer) {
  if (quantizer < 0) return {keyFrame};
  const options = {keyFrame};
  options[codec.startsWith('av01') ? 'av1' : 'vp9'] = {quantizer};
  return options;
}

// The top of the browser's quantizer scale for `codec` (VP9 or AV1): 255
// where encode() takes the bitstream's quantizer index, 63 where it takes
// the 0-63 scale and clamps larger values to 63. Tried on a 32x32 frame of noise, which comes
// out far smaller at 255 than at 63 on the wide scale and the same on the
// narrow one; a flat frame would be as small at either.
async function oxlQuantizerTop(codec) {
  const width = 32, height = 32;
  const planes = new Uint8Array(width * height * 3 / 2);
  for (let i = 0, x = 1; i < planes.length; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    planes[i] = x >>> 24;
  }
  const sizes = [];
  let error = null;
  const probe = new VideoEncoder({
    output: (chunk) => sizes.push(chunk.byteLength),
    error: (e) => { error = e; },
  });
  try {
    probe.configure({codec, width, height, bitrateMode: 'quantizer',
                     framerate: 30});
    [63, 255].forEach((quantizer, i) => {
      const frame = new VideoFrame(planes, {
        format: 'I420', codedWidth: width, codedHeight: height,
        timestamp: i});
      probe.encode(frame, oxlEncodeOptions(codec, true, quantizer));
      frame.close();
    });
    await probe.flush();
  } finally {
    if (probe.state !== 'closed') probe.close();
  }
  if (error !== null || sizes.length !== 2) {
    throw new Error('quantizer probe: ' + (error !== null ?
        String(error.message || error) : sizes.length + ' chunks of 2'));
  }
  return sizes[1] * 2 < sizes[0] ? 255 : 63;
}
