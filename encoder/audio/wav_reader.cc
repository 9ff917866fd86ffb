#include "encoder/audio/wav_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace encoder {
namespace {

// Bounds what the reader holds, whatever the stream's length or slice size.
constexpr size_t kBufferBytes = 16 << 10;
// The part of a fmt chunk that is read; the rest, if any, is skipped.
constexpr uint32_t kFmtBytes = 40;
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

constexpr uint16_t kFormatPCM = 0x0001;
constexpr uint16_t kFormatFloat = 0x0003;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// An extensible sub-format GUID is the plain format code followed by these.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Speaker bits of a channel mask.
constexpr uint32_t kFL = 0x1, kFR = 0x2, kFC = 0x4, kLFE = 0x8, kBL = 0x10,
                   kBR = 0x20, kBC = 0x100, kSL = 0x200, kSR = 0x400;
constexpr float kSideGain = 0.707f;

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The usual layout for a count when no mask names one; past eight channels,
// 7.1 and the rest unplaced.
uint32_t DefaultMask(unsigned channels) {
  switch (channels) {
    case 3:
      return kFL | kFR | kFC;
    case 4:
      return kFL | kFR | kBL | kBR;
    case 5:
      return kFL | kFR | kFC | kBL | kBR;
    case 6:
      return kFL | kFR | kFC | kLFE | kBL | kBR;
    case 7:
      return kFL | kFR | kFC | kLFE | kBL | kBR | kBC;
    default:
      return kFL | kFR | kFC | kLFE | kBL | kBR | kSL | kSR;
  }
}

// Codes a user is likely to meet, to name them in the refusal.
const char* FormatName(uint16_t code) {
  switch (code) {
    case 0x0002:
      return "MS ADPCM";
    case 0x0006:
      return "A-law";
    case 0x0007:
      return "mu-law";
    case 0x0011:
      return "IMA ADPCM";
    case 0x0031:
      return "GSM 6.10";
    case 0x0050:
      return "MPEG";
    case 0x0055:
      return "MP3";
    case 0x00FF:
      return "AAC";
    case 0x2000:
      return "AC-3";
    default:
      return nullptr;
  }
}

__attribute__((format(printf, 1, 2))) base::Error Refuse(const char* fmt, ...) {
  char text[160];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return base::Error::New(text);
}

}  // namespace

WavReader::WavReader(ByteReader& reader)
    : reader_(&reader), buf_(kBufferBytes) {}

base::Result<WavReader> WavReader::Open(ByteReader& reader) {
  WavReader w(reader);
  if (base::Error err = w.ReadChunks()) return err;
  w.PlanMix();
  return w;
}

base::Error WavReader::ReadChunks() {
  bool whole = Need(12);
  const uint8_t* p = buf_.data() + pos_;
  size_t have = len_ - pos_;
  if (std::memcmp(p, "RIFF", std::min<size_t>(have, 4)) != 0 ||
      (whole && std::memcmp(p + 8, "WAVE", 4) != 0)) {
    return Refuse("not a WAV stream (no RIFF/WAVE header)");
  }
  if (!whole) return Refuse("WAV stream ends inside its header");
  // The RIFF size is not looked at: pipe writers cannot know it, and the
  // data chunk's own size bounds the samples.
  pos_ += 12;

  bool have_fmt = false;
  for (;;) {
    if (!Need(8)) return Refuse("WAV stream ends before its data chunk");
    char id[5] = {};
    std::memcpy(id, buf_.data() + pos_, 4);
    const uint32_t size = Le32(buf_.data() + pos_ + 4);
    pos_ += 8;
    if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return Refuse("WAV data chunk comes before its fmt chunk");
      in_data_ = true;
      // An unknown size runs to the end of the input. A size of 0 is taken
      // as it stands: a file may hold an empty data chunk and chunks after
      // it, which must not be played as samples.
      data_sized_ = size != kUnknownSize;
      data_left_ = size;
      if (data_sized_) len_ = pos_ + std::min<uint64_t>(len_ - pos_, size);
      return {};
    }
    // Chunks are padded to even sizes; in 64 bits, as the pad may carry.
    uint64_t skip = uint64_t{size} + (size & 1);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size < 16) return Refuse("WAV fmt chunk too short: %u bytes", size);
      const uint32_t read = std::min(size, kFmtBytes);
      if (!Need(read)) return Refuse("WAV stream ends inside its fmt chunk");
      if (base::Error err = ParseFmt(buf_.data() + pos_, size)) return err;
      pos_ += read;
      skip -= read;
      have_fmt = true;
    }
    if (!Skip(skip)) return Refuse("WAV stream ends before its data chunk");
  }
}

base::Error WavReader::ParseFmt(const uint8_t* fmt, uint32_t size) {
  uint16_t code = Le16(fmt);
  const uint16_t channels = Le16(fmt + 2);
  const uint32_t rate = Le32(fmt + 4);
  const uint16_t block_align = Le16(fmt + 12);
  const uint16_t bits = Le16(fmt + 14);
  uint32_t mask = 0;
  if (code == kFormatExtensible) {
    if (size < kFmtBytes) {
      return Refuse("WAV extensible fmt chunk too short: %u bytes", size);
    }
    const uint16_t valid_bits = Le16(fmt + 18);
    mask = Le32(fmt + 20);
    const uint8_t* g = fmt + 24;
    if (std::memcmp(g + 2, kGuidTail, sizeof kGuidTail) != 0) {
      return Refuse(
          "unsupported WAV coding: extensible sub-format "
          "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
          Le32(g), Le16(g + 4), Le16(g + 6), g[8], g[9], g[10], g[11], g[12],
          g[13], g[14], g[15]);
    }
    code = Le16(g);
    if (valid_bits > bits) {
      return Refuse("WAV valid bits %u exceed the %u-bit container",
                    unsigned{valid_bits}, unsigned{bits});
    }
  }
  if (code != kFormatPCM && code != kFormatFloat) {
    if (const char* name = FormatName(code)) {
      return Refuse("unsupported WAV coding: format 0x%04X (%s?)",
                    unsigned{code}, name);
    }
    return Refuse("unsupported WAV coding: format 0x%04X", unsigned{code});
  }
  if (channels == 0) return Refuse("WAV header gives no channels");
  if (rate == 0) return Refuse("WAV header gives a sample rate of 0");
  if (code == kFormatFloat) {
    if (bits != 32) {
      return Refuse("unsupported WAV sample size: %u-bit float",
                    unsigned{bits});
    }
    coding_ = Coding::kFloat32;
  } else if (bits == 16) {
    coding_ = Coding::kInt16;
  } else if (bits == 24) {
    coding_ = Coding::kInt24;
  } else if (bits == 32) {
    coding_ = Coding::kInt32;
  } else {
    return Refuse("unsupported WAV sample size: %u bits", unsigned{bits});
  }
  sample_bytes_ = bits / 8;
  if (block_align != channels * sample_bytes_) {
    return Refuse("WAV block align %u does not match %u channels of %u bits",
                  unsigned{block_align}, unsigned{channels}, unsigned{bits});
  }
  format_ = {rate, channels, mask};
  return {};
}

void WavReader::PlanMix() {
  const unsigned channels = format_.channels_in;
  if (channels <= 2) return;
  uint32_t mask = format_.channel_mask;
  if (mask == 0) mask = DefaultMask(channels);
  // Channels take the mask's speakers in bit order; those past its last
  // speaker have no place and stay silent, as do the speakers the formula
  // does not name.
  routes_.assign(channels, Route{});
  for (unsigned c = 0; c < channels && mask != 0; ++c) {
    const uint32_t speaker = mask & (~mask + 1);
    mask &= mask - 1;
    Route& r = routes_[c];
    if (speaker == kFL) r.left = 1;
    if (speaker == kFR) r.right = 1;
    if (speaker == kFC || speaker == kBC) r.left = r.right = kSideGain;
    if (speaker == kBL || speaker == kSL) r.left = kSideGain;
    if (speaker == kBR || speaker == kSR) r.right = kSideGain;
  }
}

bool WavReader::Need(size_t n) {
  while (len_ - pos_ < n) {
    if (ended_) return false;
    // Moves less than n bytes: the tail of a sample or a chunk header.
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    size_t cap = buf_.size() - len_;
    // A sized data chunk is never read past, so that trailing chunks stay
    // out of the samples.
    if (in_data_ && data_sized_)
      cap = std::min<uint64_t>(cap, data_left_ - len_);
    if (cap == 0) return false;
    ByteReader::ReadResult r = reader_->Read(buf_.data() + len_, cap);
    len_ += std::min(r.n, cap);
    ended_ = r.ended;
  }
  return true;
}

bool WavReader::Skip(uint64_t n) {
  for (;;) {
    const size_t take = std::min<uint64_t>(n, len_ - pos_);
    pos_ += take;
    n -= take;
    if (n == 0) return true;
    if (!Need(1)) return false;
  }
}

float WavReader::Sample(const uint8_t* p) const {
  switch (coding_) {
    case Coding::kInt16:
      return static_cast<int16_t>(Le16(p)) * (1.0f / 32768);
    case Coding::kInt24: {
      // Placed in the top three bytes, so that the shift extends the sign.
      const uint32_t u = static_cast<uint32_t>(p[0]) << 8 |
                         static_cast<uint32_t>(p[1]) << 16 |
                         static_cast<uint32_t>(p[2]) << 24;
      const int32_t v = static_cast<int32_t>(u) >> 8;
      return static_cast<float>(v) * (1.0f / 8388608);
    }
    case Coding::kInt32:
      return static_cast<float>(static_cast<int32_t>(Le32(p)) / 2147483648.0);
    case Coding::kFloat32: {
      const uint32_t u = Le32(p);
      float f;
      std::memcpy(&f, &u, sizeof f);
      return f;
    }
  }
  return 0;
}

size_t WavReader::ReadFrames(float* out, size_t max_frames) {
  const size_t channels = format_.channels_in;
  const size_t out_channels = static_cast<size_t>(this->out_channels());
  for (size_t frames = 0; frames < max_frames; ++frames) {
    float* frame = out + frames * out_channels;
    if (!routes_.empty()) frame[0] = frame[1] = 0;
    for (size_t c = 0; c < channels; ++c) {
      if (!Need(sample_bytes_))
        return frames;  // the end; a partial frame is dropped
      const float x = Sample(buf_.data() + pos_);
      pos_ += sample_bytes_;
      if (data_sized_) data_left_ -= sample_bytes_;
      if (routes_.empty()) {
        frame[c] = x;
        continue;
      }
      // Unrouted channels are skipped, not weighted by 0: a NaN or infinity
      // there must not reach the mix.
      const Route& r = routes_[c];
      if (r.left != 0) frame[0] += r.left * x;
      if (r.right != 0) frame[1] += r.right * x;
    }
  }
  return max_frames;
}

}  // namespace encoder
