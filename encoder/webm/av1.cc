/*
 * Splits AV1 temporal units into OBUs, rewrites them for WebM blocks and builds the av1C record.
 * SplitObus does the framing checks, and SequenceHeader, ForBlock and CodecPrivate call it before
 * they look at anything else. CodecPrivate then walks the sequence header with a single Bits
 * reader, handed on from readOperatingPoints to readToColourConfig, so a field skipped or misread
 * shifts those that follow. A returned view lasts only as long as the unit or scratch buffer
 * behind it.
 */
#include "encoder/webm/av1.h"

namespace encoder::webm::av1 {
namespace {

// MSB-first bit reader over an OBU's payload; past the end it reads zeros
// and says so.
class Bits {
 public:
  explicit Bits(std::string_view b) : b_(b) {}
  // n may be up to 32; more would push the first bits out of v. With pos_ at 10 the next bit comes
  // from byte 1, bit 5 counted from the low end.
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const size_t byte = pos_ >> 3;
      const int bit = 7 - static_cast<int>(pos_ & 7);
      v = v << 1;
      if (byte < b_.size()) {
        v |= (static_cast<uint8_t>(b_[byte]) >> bit) & 1;
      } else {
        // Sticky, so a caller can parse a whole header and check Overrun() once at the end.
        overrun_ = true;
      }
      ++pos_;
    }
    return v;
  }
  bool Flag() { return Read(1) != 0; }
  // uvlc(): leading zeros, then as many bits.
  void SkipUvlc() {
    // The bits 00101 give two zeros, the one that ends them, and two more bits to skip. The
    // overrun test stops the loop where the data ends; after 32 zeros no value bits are read.
    int zeros = 0;
    while (!Flag() && !overrun_ && zeros < 32) ++zeros;
    if (zeros < 32) Read(zeros);
  }
  bool Overrun() const { return overrun_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

// leb128(): at most eight bytes.
bool readLeb128(std::string_view b, size_t& at, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= b.size()) return false;
    const auto byte = static_cast<uint8_t>(b[at++]);
    // Low seven bits come first: 0x80 0x01 gives 0 + (1 << 7) = 128.
    v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// The zero subsampling defaults stand for 4:4:4, which readToColourConfig relies on when it leaves
// them alone for profile 1 and sRGB.
struct Config {
  uint32_t profile = 0, level = 0, tier = 0;
  bool high_bitdepth = false, twelve_bit = false, monochrome = false;
  uint32_t subsampling_x = 0, subsampling_y = 0, sample_position = 0;
};

// The operating points of sequence_header_obu(): keeps the first one's
// level and tier.
void readOperatingPoints(Bits& r, Config& c) {
  const bool timing_info = r.Flag();
  bool decoder_model = false;
  uint32_t buffer_delay_bits = 0;
  if (timing_info) {
    r.Read(32);                  // num_units_in_display_tick
    r.Read(32);                  // time_scale
    if (r.Flag()) r.SkipUvlc();  // equal_picture_interval
    decoder_model = r.Flag();
    if (decoder_model) {
      buffer_delay_bits = r.Read(5) + 1;
      r.Read(32);  // num_units_in_decoding_tick
      r.Read(5);   // buffer_removal_time_length_minus_1
      r.Read(5);   // frame_presentation_time_length_minus_1
    }
  }
  const bool initial_display_delay = r.Flag();
  const uint32_t points = r.Read(5) + 1;
  for (uint32_t i = 0; i < points; ++i) {
    r.Read(12);  // operating_point_idc
    const uint32_t level = r.Read(5);
    // The tier bit is present only above level 7; reading it regardless would shift every later
    // field.
    const uint32_t tier = level > 7 ? r.Read(1) : 0;
    if (i == 0) {
      c.level = level;
      c.tier = tier;
    }
    if (decoder_model && r.Flag()) {
      r.Read(static_cast<int>(buffer_delay_bits));  // decoder_buffer_delay
      r.Read(static_cast<int>(buffer_delay_bits));  // encoder_buffer_delay
      r.Read(1);                                    // low_delay_mode_flag
    }
    if (initial_display_delay && r.Flag()) r.Read(4);
  }
}

// From frame_width_bits_minus_1 to color_config(), which it reads.
void readToColourConfig(Bits& r, bool reduced, Config& c) {
  const int width_bits = static_cast<int>(r.Read(4)) + 1;
  const int height_bits = static_cast<int>(r.Read(4)) + 1;
  r.Read(width_bits);
  r.Read(height_bits);
  if (!reduced && r.Flag()) r.Read(4 + 3);  // frame id numbers
  r.Read(3);  // 128x128 superblock, filter intra, intra edge filter
  if (!reduced) {
    r.Read(4);  // interintra, masked compound, warped motion, dual filter
    const bool order_hint = r.Flag();
    if (order_hint) r.Read(2);  // jnt_comp, ref_frame_mvs
    const bool choose_screen_content = r.Flag();
    // 2 means the choice is left to each frame and takes no further bit here; being above 0, it
    // still brings the integer mv flag.
    const uint32_t force_screen_content = choose_screen_content ? 2 : r.Read(1);
    if (force_screen_content > 0 && !r.Flag()) r.Read(1);  // integer mv
    if (order_hint) r.Read(3);
  }
  r.Read(3);  // superres, cdef, restoration
  // color_config()
  c.high_bitdepth = r.Flag();
  if (c.profile == 2 && c.high_bitdepth) c.twelve_bit = r.Flag();
  c.monochrome = c.profile == 1 ? false : r.Flag();
  uint32_t primaries = 2, transfer = 2, matrix = 2;
  if (r.Flag()) {
    primaries = r.Read(8);
    transfer = r.Read(8);
    matrix = r.Read(8);
  }
  if (c.monochrome) {
    c.subsampling_x = c.subsampling_y = 1;
    // The bits after this would fill no field of Config, so parsing can stop.
    return;
  }
  if (primaries == 1 && transfer == 13 && matrix == 0) return;  // sRGB 4:4:4
  r.Read(1);                                                    // color_range
  if (c.profile == 0) {
    c.subsampling_x = c.subsampling_y = 1;
  } else if (c.profile == 2) {
    // Profile 2 is 4:2:2 (1, 0) below twelve bits; at twelve the stream states the subsampling
    // itself.
    c.subsampling_x = 1;
    if (c.twelve_bit) {
      c.subsampling_x = r.Read(1);
      if (c.subsampling_x) c.subsampling_y = r.Read(1);
    }
  }
  if (c.subsampling_x && c.subsampling_y) c.sample_position = r.Read(2);
}

}  // namespace

base::Result<std::vector<Obu>> SplitObus(std::string_view unit) {
  std::vector<Obu> out;
  size_t at = 0;
  while (at < unit.size()) {
    const size_t start = at;
    const auto header = static_cast<uint8_t>(unit[at++]);
    if (header & 0x80) return base::Error::New("av1: forbidden bit set");
    if (header & 0x04) ++at;  // obu_extension_header
    if (!(header & 0x02)) {
      return base::Error::New("av1: OBU without a size field");
    }
    uint64_t size = 0;
    // readLeb128 must come first: its success puts at within the unit, so the subtraction cannot
    // wrap, even where the extension byte above was missing. Comparing with what is left also
    // avoids an overflow in at + size.
    if (!readLeb128(unit, at, size) || size > unit.size() - at) {
      return base::Error::New("av1: OBU runs past the end of its unit");
    }
    at += static_cast<size_t>(size);
    // Header 0x12 gives (0x12 >> 3) & 0x0F = 2, a temporal delimiter; with a size byte of 0x00 the
    // whole OBU is two bytes.
    out.push_back({(header >> 3) & 0x0F, unit.substr(start, at - start)});
  }
  return out;
}

base::Result<std::string_view> SequenceHeader(std::string_view unit) {
  auto obus = SplitObus(unit);
  if (!obus.ok()) return obus.error();
  for (const Obu& o : *obus) {
    if (o.type == kSequenceHeader) return o.bytes;
  }
  return std::string_view();
}

base::Result<std::string_view> ForBlock(std::string_view unit, bool key,
                                        std::string_view sequence_header,
                                        std::string& scratch) {
  auto obus = SplitObus(unit);
  if (!obus.ok()) return obus.error();
  bool delimiters = false, header = false;
  for (const Obu& o : *obus) {
    delimiters |= o.type == kTemporalDelimiter;
    header |= o.type == kSequenceHeader;
  }
  const bool add_header = key && !header && !sequence_header.empty();
  // Past this line with no header to add, a delimiter was found, so obus is not empty when front()
  // is called.
  if (!delimiters && !add_header) return unit;
  // The usual case: a delimiter ahead of everything else, and nothing to
  // add; the rest is a view.
  if (!add_header && obus->front().type == kTemporalDelimiter) {
    bool only_first = true;
    for (size_t i = 1; i < obus->size(); ++i) {
      only_first &= (*obus)[i].type != kTemporalDelimiter;
    }
    if (only_first) return unit.substr(obus->front().bytes.size());
  }
  // Neither unit nor sequence_header may point into scratch, which is cleared before they are
  // copied. The returned view lasts until scratch next changes.
  scratch.clear();
  if (add_header) scratch.append(sequence_header);
  for (const Obu& o : *obus) {
    if (o.type != kTemporalDelimiter) scratch.append(o.bytes);
  }
  return std::string_view(scratch);
}

base::Result<std::string> CodecPrivate(std::string_view sequence_header) {
  auto obus = SplitObus(sequence_header);
  if (!obus.ok()) return obus.error();
  if (obus->size() != 1 || obus->front().type != kSequenceHeader) {
    return base::Error::New("av1: not one sequence header OBU");
  }
  // The payload follows the header byte(s) and the size field.
  size_t at = 1 + ((static_cast<uint8_t>(sequence_header[0]) & 0x04) ? 1 : 0);
  uint64_t size = 0;
  // The result can go unchecked because SplitObus has already read this same size; the call is
  // here to move at to the payload.
  readLeb128(sequence_header, at, size);
  Bits r(sequence_header.substr(at));
  Config c;
  c.profile = r.Read(3);
  r.Read(1);  // still_picture
  const bool reduced = r.Flag();
  if (reduced) {
    c.level = r.Read(5);
  } else {
    readOperatingPoints(r, c);
  }
  readToColourConfig(r, reduced, c);
  if (r.Overrun()) return base::Error::New("av1: sequence header too short");
  std::string out;
  out.push_back(static_cast<char>(0x81));  // marker, version 1
  out.push_back(static_cast<char>(c.profile << 5 | c.level));
  // 8-bit 4:2:0 at tier 0 and sample position 0 gives 1 << 3 | 1 << 2 = 0x0C.
  out.push_back(static_cast<char>(c.tier << 7 | c.high_bitdepth << 6 |
                                  c.twelve_bit << 5 | c.monochrome << 4 |
                                  c.subsampling_x << 3 | c.subsampling_y << 2 |
                                  c.sample_position));
  out.push_back(0);  // no initial presentation delay
  out.append(sequence_header);
  return out;
}

}  // namespace encoder::webm::av1
