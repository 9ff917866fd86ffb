#include "encoder/page/tab.h"

#include "encoder/page/pageaddr.h"

namespace encoder {

base::Error TabCrashedError() {
  static const base::Error e = base::Error::New("tab crashed");
  return e;
}

base::Result<std::shared_ptr<brpclient::Holder>> connectToTab(
    const base::Context& ctx, brpclient::Holder& browser,
    const std::string& browser_addr, const std::string& target_id) {
  if (!browser_addr.empty()) {
    // The dial has a deadline of its own.
    return NewHolderForPage(ctx, browser_addr, target_id);
  }
  return Bounded(ctx, [&](const base::Context& c) {
    return browser.AttachToTarget(c, target_id);
  });
}

void closeTab(brpclient::Holder& browser, const std::string& target_id,
              const std::shared_ptr<brpclient::Holder>& tab) {
  auto [close_ctx, release] =
      base::WithTimeout(base::Context::Background(), kTeardownStepTimeout);
  const bool closed =
      browser.Client->Target.CloseTarget(close_ctx, {target_id}).ok();
  release();
  if (!tab) return;
  // A browser that did not answer would not answer a session's detach
  // either: its tab's session ends here alone.
  (void)(closed ? tab->Close() : tab->CloseQuietly());
}

}  // namespace encoder
