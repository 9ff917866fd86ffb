// One run of the encoder: obtain the browser, connect, split standard input
// into frames, feed them to the encoding tab and write the WebM stream out.
// The operations it calls are parameters so that the wiring can be tested
// with stand-ins.
//
// Threads
// -------
// The run's own threads hand data on through bounded base::Queues, shown
// with their capacities; each has one producer, which closes it when it
// ends. The connections buffer without limit:
//
//   input -> splitter -images(5)-> pump -frames(10)-> recorder loop -> page
//   page -> tab connection's I/O thread -> event buffer (unbounded)
//        -> binding-event reader -payloads(1)-> chunk decoder -chunks(1)->
//        -> output writer -> output
//
// Pump: the thread that calls Run (main.cc, in the encoder). Owns the launched
// browser, the browser-level connection and the root context. Starts the
// splitter, the engine (through deps.encode) and the writer, then
// moves images to `frames`, dropping those without a valid PNG header,
// until the input ends or `halt` closes; it then closes `frames`, waits for
// the writer and joins the recorder loop. Its Defers tear down in reverse:
// join the writer, join the recorder loop, close the splitter's `stop`,
// close the browser-level connection, cancel the root context, kill a
// launched browser.
// PNG splitter (splitPNGFrames, input/png_split.h): owns the input reader; puts
// each image on `images` and closes it at the end of the input, or at its next
// put once `stop` is closed. It is joined when the input ended, else detached:
// a read cannot be woken. Output writer (WriteChunks, run.cc): takes `chunks`
// and writes each whole to the output; closes `writer_done` when the queue ends
// or a write fails. Recorder loop (runWebMRecorder, recorder/recorder.h; set up
// by EncodeWebM, recorder/encode_webm.h): owns the tab, its connection, its
// binding subscription and the page's recorder. Takes `frames` (giving way to
// the root context), sends each frame to the page, stops the page's recorder,
// waits for the final chunk, closes `complete` when the stream is whole and
// closes the tab. It starts the reader and the decoder, and on its way out
// closes their `stop` and joins them.
// Binding-event reader (readBindingEvents, page/binding_reader.h): waits on the
// subscription's event buffer, puts the chunk binding's payloads on `payloads`,
// closes it. Chunk decoder (decodeChunks, recorder/receiver.h): takes
// `payloads`, decodes them and puts the bytes on the recorder's output spool
// (page/output_spool.h), which never waits; closes `saw_done` at the message
// marked done, then `final_chunk` and the spool. The spool's task hands the
// chunks to `chunks` as the writer takes them and closes it after the last;
// the recorder loop waits for the reader before its next frame only while
// more than a budget waits, and ends after the spool's task.
// In the WebCodecs engine (OXL_FRAME_RATE or OXL_TIMESTAMPS,
// encoder/webcodecs/, its rooms listed in encode_webcodecs.h) the same
// pump, splitter, `frames` and writer are wired to another engine, and the
// page pulls its frames:
//
//   pump -frames(10)-> WebCodecs loop -> frame store <- frame server
//        <- page's fetch of segment and frame/<segment>/<n>
//           (Fetch.requestPaused, on the session's request thread)
//   page (E encoder slots, one segment each) -> binding-event reader
//        -payloads(1)-> muxing task (segments in order) -> output:
//        a live stream through the spool (unbounded, counted) -> spool
//        task -chunks(1)-> output writer; a file through a file task
//
// With OXL_TIMESTAMPS=arrival the splitter starts before the browser, and
// a read-ahead task (input/read_ahead.h) holds its images until the pump
// takes them. One byte budget (input/byte_budget.h) bounds what the
// read-ahead, the frame store and the muxing task's held segments hold.
// WebCodecs loop (runWebCodecs, webcodecs/encode_webcodecs.cc, on the
// Engine of webcodecs/engine.h): owns the engine and through it everything
// below. Starts the page on the first frame, then moves frames into the
// store as the page needs them, ends the store at the end of the input,
// waits for the muxing task, checks the frame count and closes `complete`.
// Page session (webcodecs/page_session.h): the tab and three kinds of
// task: the request thread answers the tab's paused requests through the
// frame server (webcodecs/frame_server.h), which parks those it cannot
// answer yet; four reply tasks send the answers, none waiting for the
// browser's; the binding-event reader feeds `payloads`. Muxing task
// (webcodecs/mux_task.h, on webm/segment_order.h): takes `payloads`, writes the
// segments in order, finishes the stream on every way out, and reports a
// failure to the run. File task (FileOutput, webcodecs/outputs.h): writes a
// file's bytes, so that a slow disk holds the page back instead of the muxing
// task. Quiet watch (webcodecs/quiet_watch.h): fails the run when the tab
// crashed or the page went quiet. Spool task (OutputSpool,
// page/output_spool.h): moves the spool's chunks to `chunks` as the writer
// takes them; closes `chunks` after the last. Signal watcher (main.cc,
// detached): reads the signal pipe. The first SIGINT or SIGTERM closes
// `interrupt`, whose watches cancel the root context and close `halt`; a second
// kills the browser's process group and ends the process. `writer_done` closes
// `halt` the same way. Transport I/O thread, one per connection (a launched
// browser's pipe, or an attached browser's socket and its tab's; the dial runs
// on the caller; a tab reached over its browser's connection shares that one):
// runs the reads and writes; the messages to send wait in a queue of its own.
// Conn's callbacks run on it: they complete calls and push events into the
// subscriptions' event buffers. Closing the connection shuts the socket and
// joins the thread. Status line (encoder/progress.h), only when it is shown:
// every half second it reads the counters of the pump, the writer and the
// engine and redraws the line through the log's standard-error sink; the pump
// stops it once the writer has ended, or its Defer on the way out. Logging's
// flush thread (base/log, detached, for the life of the process): flushes the
// file sink every 30 seconds, or sooner when asked through a queue of one that
// is filled by TryPut and never closed. base/task also keeps one detached
// thread per process that ends contexts at their deadlines, and the exit-time
// log flush runs its handlers on a detached thread of its own (base/kelvor).
#ifndef ENCODER_RUN_H_
#define ENCODER_RUN_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task/context.h"
#include "base/task/error.h"
#include "base/task/queue.h"
#include "base/task/signal.h"
#include "encoder/input/byte_budget.h"
#include "encoder/input/frame.h"
#include "encoder/input/png_split.h"
#include "encoder/input/read_ahead.h"
#include "encoder/launcher/launcher.h"
#include "encoder/page/encoding.h"
#include "encoder/webm/webm_frames.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

using HolderPtr = std::shared_ptr<brpclient::Holder>;

struct RunDeps {
  // A private browser and its connection.
  std::function<base::Result<LaunchedBrowser>()> launch;
  // The connection to an attached browser's address.
  std::function<base::Result<HolderPtr>(const base::Context&,
                                        const std::string& addr)>
      new_holder;
  // `addr` is the attached browser's, whose tabs have addresses of their
  // own; empty for a launched browser, whose tabs are reached over its
  // connection.
  std::function<base::Result<WebMEncoding>(const base::Context&, HolderPtr,
                                           const std::string& addr,
                                           base::Queue<FrameRecord> frames)>
      encode;
  // Several browsers, each reached by the engine itself.
  std::function<base::Result<WebMEncoding>(
      const base::Context&, const std::vector<std::string>& addrs,
      base::Queue<FrameRecord> frames)>
      encode_pool;
  std::function<void(const HolderPtr&)> close_holder;
};

struct RunIO {
  std::string browser_ws_url;  // OXL_BROWSER_WS_URL; empty: launch
  // Two or more addresses: a pool, which the engine reaches itself.
  std::vector<std::string> pool;
  std::unique_ptr<ByteReader> input;
  int output_fd = 1;
  // Arrival times: the input is read from the start, before the browser is
  // launched or reached, and held until the engine takes it, within
  // `budget`, which the engine shares.
  bool read_early = false;
  std::shared_ptr<ByteBudget> budget = std::make_shared<ByteBudget>();
  // The status line on standard error (encoder/progress.h).
  bool progress = false;
  base::Signal interrupt;  // closed when the user asks the run to stop
};

enum class RunOutcome {
  kCompleted,    // every frame went to the recorder (or the output closed)
  kFailed,       // set-up failed, the recorder ended before the input, or
                 // writing the output failed other than by its closing
  kInterrupted,  // `interrupt` closed
};

// Called with the browser's pid right after a launch, so that an emergency
// exit can still kill it.
using LaunchObserver = std::function<void(pid_t)>;

RunOutcome Run(const RunDeps& deps, RunIO io,
               const LaunchObserver& on_launch = nullptr);

// What the writer has written, for other threads to read as it goes.
struct WrittenCounts {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> frames{0};  // of the frame counter
};

// Writes every chunk whole to fd until the queue ends or a write fails,
// then closes `done`. A non-blocking fd that is full is waited for. Returns
// the errno of the write that failed, or 0. Every chunk written whole also
// passes through `frames`, when given, and is counted in `counts`. The
// chunks of a `recording` (the page recorder's live WebM) going into a file
// that can be written back are made seekable on the way
// (webm/seekable_recording.h); `frames` then sees each chunk before it is
// written.
int WriteChunks(const base::Queue<Chunk>& chunks, int fd,
                const base::Signal& done, WebMFrameCounter* frames = nullptr,
                WrittenCounts* counts = nullptr, bool recording = false);

}  // namespace encoder

#endif  // ENCODER_RUN_H_
