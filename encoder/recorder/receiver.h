// Turns the recorder page's binding calls back into WebM bytes: the chunk
// decoder parses the payloads that the binding-event reader passes on and
// puts the decoded bytes on the chunk queue.
#ifndef ENCODER_RECORDER_RECEIVER_H_
#define ENCODER_RECORDER_RECEIVER_H_

#include <string>
#include <string_view>

#include "base/task/queue.h"
#include "base/task/signal.h"
#include "base/task/waitgroup.h"
#include "encoder/page/encoding.h"
#include "encoder/page/output_spool.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// One message of the recorder script.
struct webmMessage {
  std::string Data;   // base64 of one recorded chunk; empty for an empty chunk
  bool Done = false;  // the recorder was inactive: the last chunk
};

// Parses payload into msg leniently: member names match case-insensitively,
// other members are ignored, null leaves fields unset. False for invalid
// JSON, a value other than an object or null, or a member of the wrong type.
bool decodeWebMMessage(std::string_view payload, webmMessage& msg);

// Chunk decoder, run on a task of its own. Puts each decoded chunk on
// `out`, which never waits for the reader: the recorder keeps painting and
// the tab's connection keeps being read while the output waits. Ends after
// the message marked done, on `stop`, at the end of `payloads`, or at a
// payload that does not decode; then closes `final_chunk`, then `out`, and
// counts off `wg`. `saw_done` is closed before that when the decoder ends
// on the message marked done, its chunk put: the one ending after which the
// stream is whole.
void decodeChunks(base::WaitGroup wg, OutputSpool& out,
                  base::Signal final_chunk, base::Queue<std::string> payloads,
                  base::Signal stop, base::Signal saw_done);

}  // namespace encoder

#endif  // ENCODER_RECORDER_RECEIVER_H_
