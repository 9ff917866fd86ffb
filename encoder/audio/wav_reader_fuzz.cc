// Fuzzes the WAV reader: any bytes in any read sizes either give one line of
// error or slices of at most the frames asked for, never more frames than
// the input can hold, in a slice buffer of exactly that size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder/audio/wav_reader.h"
#include "encoder/testing/scripted_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t step = data[0];
  const size_t max_frames = 1 + data[1];
  encoder::FuzzReader reader(data + 2, size - 2, step);
  base::Result<encoder::WavReader> wav = encoder::WavReader::Open(reader);
  if (!wav.ok()) {
    const std::string& text = wav.error().text();
    if (text.empty() || text.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const int out = wav->out_channels();
  if (out != 1 && out != 2) std::abort();
  if (out != std::min(2, int{wav->format().channels_in})) std::abort();
  std::vector<float> slice(max_frames * static_cast<size_t>(out));
  size_t frames = 0;
  while (size_t n = wav->ReadFrames(slice.data(), max_frames)) {
    if (n > max_frames) std::abort();
    frames += n;
  }
  // Every sample takes at least two bytes of the input.
  if (frames * wav->format().channels_in * 2 > size) std::abort();
  return 0;
}
