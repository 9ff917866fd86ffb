// What both engines do with their hidden tab besides feeding it: the limits
// of its set-up and teardown calls, connecting to it, the watch for its
// crash, and closing it.
#ifndef ENCODER_PAGE_TAB_H_
#define ENCODER_PAGE_TAB_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/task/context.h"
#include "base/task/error.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// Each call that sets the tab up (the page script's evaluation included)
// gets this long; no healthy browser comes near it, and a set-up past it
// fails like any other.
inline constexpr std::chrono::seconds kSetUpCallTimeout{10};

// Limit of each teardown step on its own: stopping or finishing the page,
// the wait for its last chunk, releasing its object, closing the tab.
inline constexpr std::chrono::seconds kTeardownStepTimeout{5};

// After an interrupt, the stop of the recorder and the wait for its last
// chunk together: with the tab's close, the process ends within 10 s.
inline constexpr std::chrono::seconds kInterruptedStop{3};

// The tab's connection fails with this when its renderer crashes.
inline constexpr char kTabCrashedEvent[] = "Inspector.targetCrashed";
base::Error TabCrashedError();

// The tab's own connection: on its address beside `browser_addr`, or, when
// that is empty (a launched browser, reached over its pipe), over the
// browser's connection as a flattened session, within kSetUpCallTimeout.
base::Result<std::shared_ptr<brpclient::Holder>> connectToTab(
    const base::Context& ctx, brpclient::Holder& browser,
    const std::string& browser_addr, const std::string& target_id);

// The last step of a tab's teardown, in this order: the browser closes the
// tab (bounded like the other teardown steps), then the tab's connection is
// closed, when there is one; a session without a word to a browser that
// did not answer.
void closeTab(brpclient::Holder& browser, const std::string& target_id,
              const std::shared_ptr<brpclient::Holder>& tab);

// Runs one set-up call under its own deadline, a child of `ctx`.
template <class Call>
auto Bounded(const base::Context& ctx, Call&& call) {
  auto [bounded, release] = base::WithTimeout(ctx, kSetUpCallTimeout);
  auto result = call(bounded);
  release();
  return result;
}

}  // namespace encoder

#endif  // ENCODER_PAGE_TAB_H_
