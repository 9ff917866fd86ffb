#include "encoder/input/png_split.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <mutex>
#include <vector>

#include "encoder/input/fd_wait.h"

namespace encoder {

ByteReader::ReadResult FdReader::Read(uint8_t* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) return {static_cast<size_t>(n), false};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitForFd(fd_, POLLIN, stop_ ? &*stop_ : nullptr)) continue;
      return {0, true};  // stopped
    }
    return {0, true};  // end of file, or a failure: both end the input
  }
}

namespace {

constexpr size_t kSigLen = kPNGSignature.size();
// Small enough that a block freed by a quick consumer is still in the cache
// when it is read into again: writing fresh lines costs more than the copy.
constexpr size_t kMinBlockBytes = 256 << 10;

bool signatureAt(const uint8_t* p) {
  return std::memcmp(p, kPNGSignature.data(), kSigLen) == 0;
}

#if defined(__x86_64__)
// As below, 32 positions at a time.
__attribute__((target("avx2"))) size_t findSignatureAVX2(const uint8_t* data,
                                                         size_t last,
                                                         size_t& from) {
  const __m256i b0 = _mm256_set1_epi8(kPNGSignature[0]);
  const __m256i b1 = _mm256_set1_epi8(kPNGSignature[1]);
  // Loads read [from, from + 33), inside data while from + 32 <= last.
  for (; from + 32 <= last; from += 32) {
    __m256i v0 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from));
    __m256i v1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from + 1));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(v0, b0), _mm256_cmpeq_epi8(v1, b1))));
    while (mask != 0) {
      size_t at = from + static_cast<size_t>(__builtin_ctz(mask));
      if (signatureAt(data + at)) return at;
      mask &= mask - 1;
    }
  }
  return SIZE_MAX;
}
const bool kHaveAVX2 = __builtin_cpu_supports("avx2");
#endif

// Index of the first signature in [data + from, data + len), or len.
// Compressed image data holds the signature's first byte every 256 bytes on
// average, so a plain memchr loop stops far too often; testing the first two
// bytes 16 or 32 positions at a time keeps the search at memory speed.
size_t findSignature(const uint8_t* data, size_t len, size_t from) {
  if (len < kSigLen) return len;
  const size_t last = len - kSigLen;  // last position a signature can start
  auto matches = [&](size_t at) { return signatureAt(data + at); };
#if defined(__x86_64__)
  if (kHaveAVX2) {
    if (size_t at = findSignatureAVX2(data, last, from); at != SIZE_MAX)
      return at;
  }
#endif
#ifdef __SSE2__
  const __m128i b0 = _mm_set1_epi8(kPNGSignature[0]);
  const __m128i b1 = _mm_set1_epi8(kPNGSignature[1]);
  // Loads read [i, i + 17), which stays inside data while i + 16 <= last.
  for (; from + 16 <= last; from += 16) {
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    __m128i v1 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from + 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(v0, b0), _mm_cmpeq_epi8(v1, b1))));
    while (mask != 0) {
      size_t at = from + static_cast<size_t>(__builtin_ctz(mask));
      if (matches(at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; from <= last; ++from) {
    if (data[from] == static_cast<uint8_t>(kPNGSignature[0]) && matches(from)) {
      return from;
    }
  }
  return len;
}

// Storage that images view. Bytes are only ever appended past `used`, so a
// view handed out is never overwritten; the block lives while any view or
// the splitter holds it.
struct Block {
  explicit Block(size_t c) : bytes(new uint8_t[c]), cap(c) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap;
  size_t used = 0;
};

// Blocks whose last image was released wait here for reuse: fresh memory
// costs a page fault per page, which would dominate the splitting. The pool
// is small and shared by the splitter and whoever drops the last view, so
// memory stays flat and is returned once images stop coming.
class BlockPool {
 public:
  static std::shared_ptr<BlockPool> New() {
    return std::shared_ptr<BlockPool>(new BlockPool);
  }

  std::shared_ptr<Block> Get(size_t cap) {
    std::unique_ptr<Block> b;
    {
      std::lock_guard lock(mu_);
      // The most recently freed block first: it is the likeliest in cache.
      for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
        if ((*it)->cap >= cap && (*it)->cap <= 2 * cap) {
          b = std::move(*it);
          free_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!b) b = std::make_unique<Block>(cap);
    b->used = 0;
    std::weak_ptr<BlockPool> pool = self_;
    return std::shared_ptr<Block>(b.release(), [pool](Block* blk) {
      std::unique_ptr<Block> owned(blk);
      if (auto p = pool.lock()) p->Put(std::move(owned));
    });
  }

 private:
  static constexpr size_t kMaxFree = 2;
  BlockPool() = default;
  void Put(std::unique_ptr<Block> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> free_;
  std::weak_ptr<BlockPool> self_;
  friend class Pending;
};

// The bytes read but not yet handed on: [start, block->used).
class Pending {
 public:
  Pending() : pool_(BlockPool::New()) { pool_->self_ = pool_; }

  uint8_t* data() { return block_ ? block_->bytes.get() + start_ : nullptr; }
  size_t size() const { return block_ ? block_->used - start_ : 0; }

  // Room for the next read, right behind the pending bytes: reading
  // straight into the storage that images view saves a copy of every byte.
  uint8_t* ReadWindow(size_t n) {
    if (!block_ || block_->cap - block_->used < n) Grow(n);
    return block_->bytes.get() + block_->used;
  }
  void Commit(size_t n) { block_->used += n; }

  void Drop(size_t n) { start_ += n; }

  // Hands the first n bytes on as a view and drops them. The view is
  // charged with what earlier blocks hold beyond the views cut from them.
  ByteView Cut(size_t n) {
    ByteView v(block_, data(), n);
    v.set_held(n + uncounted_);
    uncounted_ = 0;
    counted_in_block_ += n;
    last_image_ = n;
    start_ += n;
    return v;
  }

 private:
  // Starts a new block holding the pending bytes and room for n more. Sized
  // by the last image so that a block usually holds whole images and the
  // pending bytes of a stream of similar frames are rarely moved.
  void Grow(size_t n) {
    size_t pending = size();
    size_t cap =
        std::max({kMinBlockBytes, 2 * last_image_, 2 * pending, pending + n});
    // Whole multiples of the minimum, so that blocks for images of about
    // the same size are interchangeable in the pool.
    cap = (cap + kMinBlockBytes - 1) / kMinBlockBytes * kMinBlockBytes;
    std::shared_ptr<Block> fresh = pool_->Get(cap);
    if (pending > 0) std::memcpy(fresh->bytes.get(), data(), pending);
    fresh->used = pending;
    // The old block lives on while its views do, all of it: the pending
    // bytes' copy and what no view covers count against the next view.
    if (block_) uncounted_ += block_->cap - counted_in_block_;
    counted_in_block_ = 0;
    block_ = std::move(fresh);  // views keep the old block alive
    start_ = 0;
  }

  std::shared_ptr<BlockPool> pool_;  // declared first: outlives block_
  std::shared_ptr<Block> block_;
  size_t start_ = 0;
  size_t last_image_ = 0;
  size_t counted_in_block_ = 0;  // bytes of this block's views
  size_t uncounted_ = 0;         // of earlier blocks, for the next view
};

bool startsWithSignature(const uint8_t* p, size_t n) {
  return n >= kSigLen && std::memcmp(p, kPNGSignature.data(), kSigLen) == 0;
}

}  // namespace

void splitPNGStream(ByteReader& reader, const base::Queue<ByteView>& out,
                    const base::Signal& stop) {
  struct CloseOnExit {
    const base::Queue<ByteView>& q;
    ~CloseOnExit() { q.Close(); }
  } close_on_exit{out};

  Pending pending;
  // Where the search for the next signature resumes: bytes before it were
  // already searched, less the seven that may begin a split signature.
  size_t resume = 0;
  // Each image is stamped with the time of the read that brought its last
  // byte: the read now, for bytes from `fresh` on, else the one before.
  using Clock = std::chrono::steady_clock;
  Clock::time_point read_at{}, before{};
  size_t fresh = 0;
  auto stamped = [&](size_t cut) {
    ByteView image = pending.Cut(cut);
    image.set_read_at(cut > fresh ? read_at : before);
    fresh = fresh > cut ? fresh - cut : 0;
    return image;
  };

  for (;;) {
    ByteReader::ReadResult r =
        reader.Read(pending.ReadWindow(kReadBufferBytes), kReadBufferBytes);
    if (r.n > 0) {
      before = read_at;
      read_at = Clock::now();
      fresh = pending.size();
      pending.Commit(r.n);
      for (;;) {
        if (!startsWithSignature(pending.data(), pending.size())) {
          size_t len = pending.size();
          size_t at = findSignature(pending.data(), len, resume);
          if (at == len) {
            if (len > kSigLen - 1) {
              const size_t dropped = len - (kSigLen - 1);
              pending.Drop(dropped);
              fresh = fresh > dropped ? fresh - dropped : 0;
            }
            resume = 0;
            break;
          }
          pending.Drop(at);
          fresh = fresh > at ? fresh - at : 0;
          resume = 0;
        }
        size_t len = pending.size();
        size_t next =
            findSignature(pending.data(), len, std::max<size_t>(resume, 1));
        if (next == len) {
          resume = len > kSigLen - 1 ? len - (kSigLen - 1) : 0;
          break;
        }
        if (!out.Put(stamped(next), stop)) return;
        resume = 0;
      }
    }
    if (r.ended) break;
  }
  if (pending.size() > 0 &&
      startsWithSignature(pending.data(), pending.size())) {
    out.Put(stamped(pending.size()), stop);
  }
}

std::unique_ptr<PNGSplitter> splitPNGFrames(
    std::unique_ptr<ByteReader> reader) {
  auto s = std::make_unique<PNGSplitter>();
  reader->StopOn(s->stop);
  s->task = std::thread([r = std::move(reader), images = s->images,
                         stop = s->stop] { splitPNGStream(*r, images, stop); });
  return s;
}

base::Result<PNGDimensions> getPNGDimensions(std::string_view image) {
  if (image.size() < 24) return base::Error::New("png data too short");
  if (image.substr(0, kSigLen) != kPNGSignature) {
    return base::Error::New("invalid png magic");
  }
  if (image.substr(12, 4) != "IHDR") {
    return base::Error::New("first chunk is not IHDR");
  }
  return PNGDimensions{PNGUint32(image, 16), PNGUint32(image, 20)};
}

}  // namespace encoder
