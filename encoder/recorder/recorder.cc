#include "encoder/recorder/recorder.h"

#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/task/defer.h"
#include "base/task/waitgroup.h"
#include "encoder/page/binding_reader.h"
#include "encoder/page/tab.h"
#include "encoder/recorder/frame_call.h"
#include "encoder/recorder/receiver.h"
#include "encoder/recorder/recorder_script.h"

namespace encoder {

void runWebMRecorder(base::Context ctx,
                     std::shared_ptr<brpclient::Holder> browser,
                     std::string target_id,
                     std::shared_ptr<brpclient::Holder> tab,
                     std::string binding_name, base::Queue<FrameRecord> frames,
                     std::unique_ptr<brpclient::BindingCalledClient> sub,
                     base::Queue<Chunk> chunks, base::Signal writer_done,
                     base::Signal complete, FrameCount frames_sent,
                     int64_t bitrate) {
  // Outlives the teardown: the loop ends when the writer took everything.
  OutputSpool spool(std::move(chunks), std::move(writer_done));
  base::Signal stop;
  base::WaitGroup wg;
  std::thread reader, decoder;
  base::Defer teardown([&] {
    stop.Close();
    wg.Wait();
    if (reader.joinable()) reader.join();
    if (decoder.joinable()) decoder.join();
    closeTab(*browser, target_id, tab);
  });

  base::Queue<std::string> payloads(kPayloadQueueCapacity);
  base::Signal final_chunk;
  wg.Add();
  reader = std::thread(readBindingEvents, wg, payloads, std::ref(*sub),
                       binding_name, stop);
  wg.Add();
  base::Signal saw_done;
  decoder = std::thread(decodeChunks, wg, std::ref(spool), final_chunk,
                        payloads, stop, saw_done);

  std::string controller;
  size_t bytes_since_collection = 0;
  bool collecting = true;  // until the page refuses once
  bool first = true;
  bool fed_all = false;  // the frame queue ended and every frame was sent
  bool said_late = false;
  bool send_failed = false;
  while (!ctx.Done().Closed()) {
    if (spool.Waiting() > kRecorderOutputBudget) {
      if (!said_late) {
        base::log::Warningf(
            "webm recorder: the output's reader is behind by more than %d MiB;"
            " later frames may be painted late",
            static_cast<int>(kRecorderOutputBudget >> 20));
        said_late = true;
      }
      if (!spool.WaitAtMost(kRecorderOutputBudget, ctx.Done())) break;
    }
    std::optional<FrameRecord> frame = frames.Take(ctx.Done());
    if (ctx.Done().Closed()) break;
    if (!frame) {
      fed_all = true;
      break;
    }
    if (first) {
      auto [init_ctx, release_init] = base::WithTimeout(ctx, kSetUpCallTimeout);
      auto id = initRecorderJS(
          init_ctx, *tab, binding_name,
          static_cast<int64_t>(frame->metadata.deviceWidth),
          static_cast<int64_t>(frame->metadata.deviceHeight), bitrate);
      release_init();
      if (!id.ok()) {
        base::log::Errorf("webm recorder: failed to init JS recorder: %v",
                          id.error());
        break;
      }
      controller = std::move(id).value();
    }
    bytes_since_collection += frame->data.size();
    auto reply =
        sendFrame(ctx, *tab, kAddFrameFunction, controller, *std::move(frame));
    if (!reply.ok()) {
      base::log::Warningf("webm recorder: failed to send frame: %v",
                          reply.error());
      send_failed = true;
      break;
    }
    frames_sent->fetch_add(1);
    first = false;
    if (collecting && bytes_since_collection >= kCollectGarbageEveryBytes) {
      bytes_since_collection = 0;
      auto [gc_ctx, release_gc] = base::WithTimeout(ctx, kFrameCallTimeout);
      base::Error err = tab->Client->HeapProfiler.CollectGarbage(gc_ctx);
      release_gc();
      if (err && !ctx.Done().Closed()) {
        base::log::Warningf("webm recorder: failed to collect garbage: %v",
                            err);
        collecting = false;
      }
    }
  }

  // A crashed page has nothing left to stop or release, and no final chunk
  // will come; only closing the target is left. A crash between two frames
  // can end the output, and with it the input, before a frame call sees
  // it: the next frame could not be sent either, and the user is told why.
  if (base::Error err = tab->Failure()) {
    if (!send_failed && !controller.empty()) {
      base::log::Warningf("webm recorder: failed to send frame: %v", err);
    }
    return;
  }
  if (controller.empty()) {
    if (fed_all) complete.Close();  // no frames: nothing to record
    return;
  }
  // An interrupted run ends soon: the stop and the last chunk share
  // kInterruptedStop, and the object goes with the tab, which is closed
  // next.
  const bool interrupted = ctx.Done().Closed();
  const base::Clock::time_point stop_until =
      base::Clock::now() +
      (interrupted ? kInterruptedStop : kTeardownStepTimeout);
  auto [stop_ctx, release] =
      base::WithDeadline(base::Context::Background(), stop_until);
  brpclient::runtime::CallFunctionOnArgs stop_args;
  stop_args.functionDeclaration = kStopFunction;
  stop_args.objectId = controller;
  auto stopped = tab->Client->Runtime.CallFunctionOn(stop_ctx, stop_args);
  if (!stopped.ok()) {
    base::log::Warningf("webm recorder: failed to call stop(): %v",
                        stopped.error());
  }
  const auto chunk_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      interrupted ? std::max(stop_until - base::Clock::now(),
                             base::Clock::duration::zero())
                  : base::Clock::duration(kTeardownStepTimeout));
  if (!final_chunk.WaitFor(chunk_wait)) {
    base::log::Warningf("webm recorder: timeout waiting for final chunks");
  }
  if (fed_all && saw_done.Closed()) complete.Close();
  release();
  if (interrupted) return;
  // Bounded like the other teardown steps, so that a browser that stopped
  // answering cannot hold the run for ever.
  auto [release_ctx, cancel_release] =
      base::WithTimeout(base::Context::Background(), kTeardownStepTimeout);
  (void)tab->Client->Runtime.ReleaseObject(release_ctx, {controller});
  cancel_release();
}

}  // namespace encoder
