// Sets up the hidden encoding tab and starts the recorder loop on it.
#ifndef ENCODER_RECORDER_ENCODE_WEBM_H_
#define ENCODER_RECORDER_ENCODE_WEBM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "encoder/input/frame.h"
#include "encoder/page/encoding.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// `browser_addr` is an attached browser's address, from which the tab's is
// made; empty for a launched browser, whose tab is reached over `browser`.
base::Result<WebMEncoding> EncodeWebM(
    const base::Context& ctx, std::shared_ptr<brpclient::Holder> browser,
    const std::string& browser_addr, base::Queue<FrameRecord> frames,
    int64_t bitrate = 0);  // bits per second for the recorder; 0: its own

}  // namespace encoder

#endif  // ENCODER_RECORDER_ENCODE_WEBM_H_
