// The limits on messages: whether an outgoing message fits in one WebSocket
// frame (and how it goes) or in one message on the browser's pipe, and the
// error for an incoming message past kMaxIncomingBytes.
#ifndef BRP_CLIENT_FRAME_LIMIT_H_
#define BRP_CLIENT_FRAME_LIMIT_H_

#include <cstddef>
#include <string_view>

#include "base/task/error.h"

namespace brpclient {

// Header of a masked client frame with `payload` bytes.
size_t FrameHeaderBytes(size_t payload);

// Messages at least this long are deflated; shorter ones fit in one frame
// as they are and go out uncompressed, which the browser reads faster.
size_t CompressThreshold(size_t max_frame);

// Deflate settings of the connection; they must match the writer's.
struct DeflateParams {
  int level = 1;
  int window_bits = 15;
  int mem_level = 8;
};

// The payload size of `msg` deflated exactly as the WebSocket writer will
// (its per-message flush included), or 0 when that does not fit in
// `out_limit` bytes.
size_t WriterDeflatedBytes(std::string_view msg, const DeflateParams& p,
                           size_t out_limit);

// A fast estimate of the deflated size, from libdeflate.
size_t EstimateDeflatedBytes(std::string_view msg, int level);

// Empty when `msg` goes out as one frame of at most `max_frame` bytes with
// its header; else the too-large error.
base::Error CheckFrame(std::string_view msg, size_t max_frame, bool deflate,
                       const DeflateParams& p);

// Empty when a message of `n` bytes, with its NUL, fits the pipe's limit
// (kMaxFrameBytes); else the too-large error.
base::Error CheckPipeMessage(size_t n);

// Why a connection is lost when a message arrives past kMaxIncomingBytes.
base::Error IncomingTooLarge();

}  // namespace brpclient

#endif  // BRP_CLIENT_FRAME_LIMIT_H_
