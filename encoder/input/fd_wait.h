// Waiting for a descriptor that said EAGAIN. Standard input and output may
// come from the parent with a non-blocking file description, which is shared
// with it and so must not be changed: such a descriptor is waited for with
// poll instead.
#ifndef ENCODER_INPUT_FD_WAIT_H_
#define ENCODER_INPUT_FD_WAIT_H_

#include "base/task/signal.h"

namespace encoder {

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or reports an
// error or hang-up, which the caller's next read or write then tells. False
// when `stop` closed first; without `stop` it waits as a blocking call would.
bool WaitForFd(int fd, short events, const base::Signal* stop = nullptr);

}  // namespace encoder

#endif  // ENCODER_INPUT_FD_WAIT_H_
