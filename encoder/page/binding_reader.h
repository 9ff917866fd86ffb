// The binding-event reader: hands the payloads of the page's binding calls
// on to the engine's decoder, one at a time.
#ifndef ENCODER_PAGE_BINDING_READER_H_
#define ENCODER_PAGE_BINDING_READER_H_

#include <cstddef>
#include <string>

#include "base/task/queue.h"
#include "base/task/signal.h"
#include "base/task/waitgroup.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

inline constexpr size_t kPayloadQueueCapacity = 1;

// Run on a task of its own. Passes the payloads of calls to `binding_name`
// on to `payloads` until `stop` closes or the subscription ends; then
// closes `payloads` and counts off `wg`.
void readBindingEvents(base::WaitGroup wg, base::Queue<std::string> payloads,
                       brpclient::BindingCalledClient& sub,
                       std::string binding_name, base::Signal stop);

}  // namespace encoder

#endif  // ENCODER_PAGE_BINDING_READER_H_
