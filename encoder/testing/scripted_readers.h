// Byte sources for the input readers' tests and fuzz targets: fixed bytes
// handed out in reads of chosen sizes, so that an input is split anywhere.
#ifndef ENCODER_TESTING_SCRIPTED_READERS_H_
#define ENCODER_TESTING_SCRIPTED_READERS_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "encoder/input/png_split.h"

namespace encoder {

// Delivers `data` in reads of the given sizes (the last size repeats).
class ChunkedReader : public ByteReader {
 public:
  ChunkedReader(std::string data, std::vector<size_t> sizes)
      : data_(std::move(data)), sizes_(std::move(sizes)) {}
  ReadResult Read(uint8_t* buf, size_t cap) override {
    size_t want = sizes_[std::min(calls_++, sizes_.size() - 1)];
    size_t n = std::min({want, cap, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return {n, pos_ == data_.size()};
  }

 private:
  std::string data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

// Delivers a fuzzer's bytes without a copy: every third read fills what
// it is offered, the others take `step` bytes.
class FuzzReader : public ByteReader {
 public:
  FuzzReader(const uint8_t* data, size_t size, uint8_t step)
      : data_(data), size_(size), step_(step == 0 ? 1 : step) {}
  ReadResult Read(uint8_t* buf, size_t cap) override {
    size_t want = calls_++ % 3 == 0 ? cap : step_;
    size_t n = std::min({want, cap, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return {n, pos_ == size_};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

}  // namespace encoder

#endif  // ENCODER_TESTING_SCRIPTED_READERS_H_
