'use strict';
// A frame's PNG decoded off the main thread and scaled to the video's size,
// as a VideoFrame at `timestamp`.
//
// ImageDecoder takes the fetched bytes as they are. The response read as a
// Blob instead went into the browser process's blob store and came back for
// createImageBitmap: at 1080p that cost the browser 0.5 ms and the tab 1 ms
// a frame more.
//
// Without alpha the colour is premultiplied, as the encoder wants it: it
// drops the alpha, so a pixel half transparent comes out half as bright, as
// it would composited on black. With alpha it must stay straight:
// premultiplied, (255,0,0) at alpha 64 would be encoded as (64,0,0).
async function oxlDecodeFrame(config, bytes, timestamp, straight) {
  const premultiplyAlpha = straight ? 'none' : 'premultiply';
  const decoder = new ImageDecoder({data: bytes, type: 'image/png',
                                    premultiplyAlpha});
  let image;
  try {
    image = (await decoder.decode()).image;
  } finally {
    decoder.close();
  }
  try {
    if (image.displayWidth === config.width &&
        image.displayHeight === config.height) {
      return new VideoFrame(image, {timestamp});
    }
    const scaled = await createImageBitmap(image, {
      resizeWidth: config.width, resizeHeight: config.height,
      resizeQuality: 'high', premultiplyAlpha});
    const frame = new VideoFrame(scaled, {timestamp});
    scaled.close();
    return frame;
  } finally {
    image.close();
  }
}
