'use strict';
// A frame's PNG decoded off the main thread and scaled to the video's size.

// Without alpha: an ImageBitmap, premultiplied as the encoder wants it.
async function oxlDecodeBitmap(config, blob) {
  const bitmap = await createImageBitmap(blob);
  if (bitmap.width === config.width && bitmap.height === config.height) {
    return bitmap;
  }
  const scaled = await createImageBitmap(bitmap, {
    resizeWidth: config.width, resizeHeight: config.height,
    resizeQuality: 'high'});
  bitmap.close();
  return scaled;
}

// With alpha the colour must stay unpremultiplied: premultiplied, (255,0,0)
// at alpha 64 would be encoded as (64,0,0). ImageDecoder gives a VideoFrame
// of it off the main thread; a bitmap decoded with premultiplyAlpha 'none'
// costs the main thread a conversion of several milliseconds per full-HD
// frame when made into a VideoFrame, so it is only the way to scale one.
async function oxlDecodeStraight(config, blob, timestamp) {
  const decoder = new ImageDecoder({
    data: blob.stream(), type: 'image/png', premultiplyAlpha: 'none'});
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
      resizeQuality: 'high', premultiplyAlpha: 'none'});
    const frame = new VideoFrame(scaled, {timestamp});
    scaled.close();
    return frame;
  } finally {
    image.close();
  }
}
