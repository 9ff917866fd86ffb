// Reads a WAV stream front to back, from a file or a pipe, and hands on its
// samples as float32 mixed to at most two channels, slice by slice.
#ifndef ENCODER_AUDIO_WAV_READER_H_
#define ENCODER_AUDIO_WAV_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/task/error.h"
#include "encoder/input/png_split.h"

namespace encoder {

struct WavFormat {
  uint32_t sample_rate = 0;
  uint16_t channels_in = 0;
  uint32_t channel_mask = 0;  // as the header gives it; 0 when it gives none
};

// What the reader keeps is its header and a fixed read buffer, whatever the
// stream's length; it never seeks.
//
// Channels: one or two are passed on as they are. More are mixed to two:
//   L = FL + 0.707·FC + 0.707·BL + 0.707·SL + 0.707·BC
//   R = FR + 0.707·FC + 0.707·BR + 0.707·SR + 0.707·BC
// without normalising or clipping. Back and side pairs both count where a
// layout has both, as 7.1 does: its sides carry sound too. LFE is dropped, and
// so is every channel the formula does not place (the front-of-centre and top
// ones, and those past the ones the mask names). Without a mask, the layout is
// the usual one for the count: 3 = FL FR FC, 4 = FL FR BL BR, 5 = FL FR FC BL
// BR, 6 = 5.1 (FL FR FC LFE BL BR), 7 = 6.1 (5.1 + BC), 8 = 7.1 (5.1 + SL SR).
//
// Integer samples are scaled by 2^-(bits - 1): 16-bit x / 32768, 24-bit
// x / 8388608, 32-bit x / 2147483648.
class WavReader {
 public:
  // Reads the header up to the start of the samples. Errors are one line
  // naming the cause, for "<path>: <message>". `reader` must outlive the
  // WavReader, which reads on from it.
  static base::Result<WavReader> Open(ByteReader& reader);

  const WavFormat& format() const { return format_; }
  int out_channels() const { return format_.channels_in == 1 ? 1 : 2; }

  // Fills `out` with up to `max_frames` frames of out_channels() interleaved
  // samples and returns how many; 0 once the audio has ended. The audio ends
  // with its data chunk, or with the stream when the chunk's size is unknown
  // or the stream ends early; a frame cut short at the end is dropped.
  size_t ReadFrames(float* out, size_t max_frames);

 private:
  enum class Coding { kInt16, kInt24, kInt32, kFloat32 };
  // Where an input channel goes when mixing: its weight in L and in R.
  struct Route {
    float left = 0;
    float right = 0;
  };

  explicit WavReader(ByteReader& reader);
  base::Error ReadChunks();
  base::Error ParseFmt(const uint8_t* fmt, uint32_t size);
  void PlanMix();
  // Until `n` bytes are buffered or the input ends; false if it ended first.
  bool Need(size_t n);
  // Drops `n` bytes of the stream; false if it ended first.
  bool Skip(uint64_t n);
  float Sample(const uint8_t* p) const;

  ByteReader* reader_;
  WavFormat format_;
  Coding coding_ = Coding::kInt16;
  size_t sample_bytes_ = 2;
  std::vector<Route> routes_;  // one per input channel when mixing

  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // buffered bytes are buf_[pos_, len_)
  size_t len_ = 0;
  bool ended_ = false;  // the ByteReader said so; it is not read again
  bool in_data_ = false;
  bool data_sized_ = false;  // false: the data runs to the end of the input
  uint64_t data_left_ = 0;   // data bytes not yet consumed, buffered included
};

}  // namespace encoder

#endif  // ENCODER_AUDIO_WAV_READER_H_
