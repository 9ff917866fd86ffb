/*
 * Supplies the shared crash error and the bounded closing of a tab.
 */
#include "encoder/page/tab.h"

namespace encoder {

base::Error TabCrashedError() {
  static const base::Error e = base::Error::New("tab crashed");
  return e;
}

void closeTab(brpclient::Holder& browser, const std::string& target_id,
              const std::shared_ptr<brpclient::Holder>& tab) {
  // Rooted in Background, so that a run already cancelled can still close its tab.
  auto [close_ctx, release] =
      base::WithTimeout(base::Context::Background(), kTeardownStepTimeout);
  (void)browser.Client->Target.CloseTarget(close_ctx, {target_id});
  if (tab) (void)tab->Close();
  release();
}

}  // namespace encoder
