#include "encoder/page/binding_reader.h"

#include <utility>

#include "base/task/defer.h"

namespace encoder {

void readBindingEvents(base::WaitGroup wg, base::Queue<std::string> payloads,
                       brpclient::BindingCalledClient& sub,
                       std::string binding_name, base::Signal stop) {
  base::Defer done([&] {
    payloads.Close();
    wg.Done();
  });
  for (;;) {
    if (!sub.WaitReady(stop)) return;
    auto ev = sub.Recv();
    if (!ev.ok()) return;
    if (ev->name != binding_name) continue;
    // Gives way to stop: once the decoder has ended nothing takes from the
    // queue, and the teardown waits for this task.
    if (!payloads.Put(std::move(ev->payload), stop)) return;
  }
}

}  // namespace encoder
