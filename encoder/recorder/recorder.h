// The recorder loop of one encoding tab: feeds frames to the page's
// recorder, stops it at the end of the frames and tears the tab down.
#ifndef ENCODER_RECORDER_RECORDER_H_
#define ENCODER_RECORDER_RECORDER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/task/context.h"
#include "base/task/queue.h"
#include "encoder/input/frame.h"
#include "encoder/page/encoding.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// Every frame leaves garbage in the page (its data URL string and decoded
// blob) that the page's collector, seeing little pressure on its own heap,
// leaves for long: 1,500 frames of 640x480 fed at once peaked 50 to 70 % above
// what 150 frames take. Asking for a collection after every this many image
// bytes sent kept it within about 12 %, at some 60 ms a call.
inline constexpr size_t kCollectGarbageEveryBytes = size_t{16} << 20;

// Recorded output held for a slow reader. The page records in real time
// and cannot be held back without changing its paint times, so the output
// waits in memory up to this much (15 s of 1080p at the default bitrate is
// under 4 MB); past it the loop waits for the reader before the next frame.
inline constexpr size_t kRecorderOutputBudget = size_t{256} << 20;

inline constexpr std::string_view kStopFunction = "function() { this.stop(); }";

// Runs until the frames end (or the context does, or a step fails), then
// stops the recorder and tears down; owns the tab, its holder and the
// subscription. The output spool closes `chunks` once the writer took the
// last chunk, and drops what waits when `writer_done` closes; the loop ends
// only after that. `complete` is closed when the frame queue ended, every
// frame reached the page and the final chunk arrived; `frames_sent` counts
// the frames that reached the page.
void runWebMRecorder(base::Context ctx,
                     std::shared_ptr<brpclient::Holder> browser,
                     std::string target_id,
                     std::shared_ptr<brpclient::Holder> tab,
                     std::string binding_name, base::Queue<FrameRecord> frames,
                     std::unique_ptr<brpclient::BindingCalledClient> sub,
                     base::Queue<Chunk> chunks, base::Signal writer_done,
                     base::Signal complete, FrameCount frames_sent,
                     int64_t bitrate = 0);

}  // namespace encoder

#endif  // ENCODER_RECORDER_RECORDER_H_
