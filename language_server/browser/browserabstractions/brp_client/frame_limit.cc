#include "language_server/browser/browserabstractions/brp_client/frame_limit.h"

#include <libdeflate.h>

#include <memory>
#include <string>

#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

#include <boost/beast/zlib/deflate_stream.hpp>

namespace brpclient {

namespace zlib = boost::beast::zlib;

size_t FrameHeaderBytes(size_t payload) {
  size_t len = payload < 126 ? 0 : payload < 65536 ? 2 : 8;
  return 2 + len + 4;  // + masking key
}

size_t CompressThreshold(size_t max_frame) {
  // One past the largest payload that fits with its (longest) header.
  return max_frame - FrameHeaderBytes(max_frame) + 1;
}

size_t WriterDeflatedBytes(std::string_view msg, const DeflateParams& p,
                           size_t out_limit) {
  // Mirrors the WebSocket writer: one pass with no flush, a block flush, and
  // a sync flush whose 4-byte marker the frame leaves out. The writer starts
  // every message from a fresh state (no context takeover), so this is the
  // size it will send.
  zlib::deflate_stream zo;
  zo.reset(p.level, p.window_bits, p.mem_level, zlib::Strategy::normal);
  std::unique_ptr<unsigned char[]> out(new unsigned char[out_limit]);
  zlib::z_params zs;
  zs.next_in = msg.data();
  zs.avail_in = msg.size();
  zs.next_out = out.get();
  zs.avail_out = out_limit;
  boost::beast::error_code ec;
  if (zs.avail_in > 0) {
    zo.write(zs, zlib::Flush::none, ec);
    if (ec || zs.avail_out == 0 || zs.avail_in != 0) return 0;
  }
  zo.write(zs, zlib::Flush::block, ec);
  if (ec == zlib::error::need_buffers) ec = {};
  if (ec || zs.avail_out < 6) return 0;
  zo.write(zs, zlib::Flush::sync, ec);
  if (ec) return 0;
  return zs.total_out - 4;
}

size_t EstimateDeflatedBytes(std::string_view msg, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) return 0;
  size_t bound = libdeflate_deflate_compress_bound(c, msg.size());
  std::unique_ptr<char[]> out(new char[bound]);
  size_t n =
      libdeflate_deflate_compress(c, msg.data(), msg.size(), out.get(), bound);
  libdeflate_free_compressor(c);
  return n;
}

namespace {

base::Error tooLarge(size_t n, const std::string& what) {
  return base::Error::New("brp: message of " + std::to_string(n) +
                          " bytes is too large for " + what +
                          "; use a larger write buffer or compression");
}

}  // namespace

base::Error CheckFrame(std::string_view msg, size_t max_frame, bool deflate,
                       const DeflateParams& p) {
  size_t n = msg.size();
  if (n < CompressThreshold(max_frame)) return {};
  auto too_large = [&] {
    return tooLarge(n, "one WebSocket frame of at most " +
                           std::to_string(max_frame) +
                           " bytes even compressed");
  };
  if (!deflate) return too_large();
  // libdeflate is four times faster than the writer's deflate and, at the
  // same level, deflates better (by 3% on base64, up to 25% on other text):
  // when even it does not fit, the writer will not either, and far below the
  // limit the writer fits too. Only between the two is the writer's exact
  // size needed, which costs a second deflate pass.
  size_t est = EstimateDeflatedBytes(msg, p.level);
  if (est == 0 || est + FrameHeaderBytes(est) > max_frame) return too_large();
  if (est < max_frame / 3 * 2) return {};
  size_t exact = WriterDeflatedBytes(msg, p, max_frame);
  if (exact == 0 || exact + FrameHeaderBytes(exact) > max_frame) {
    return too_large();
  }
  return {};
}

base::Error CheckPipeMessage(size_t n) {
  if (n < kMaxFrameBytes) return {};
  return tooLarge(n, "the browser's pipe, which takes at most " +
                         std::to_string(kMaxFrameBytes - 1) +
                         " bytes a message");
}

base::Error IncomingTooLarge() {
  static const base::Error e =
      base::Error::New("read: a message over the limit of " +
                       std::to_string(kMaxIncomingBytes >> 20) + " MiB");
  return e;
}

}  // namespace brpclient
