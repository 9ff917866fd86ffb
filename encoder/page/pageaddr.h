// Tab addresses: the browser's DevTools address with a tab's page path, and
// a connection holder on it.
#ifndef ENCODER_PAGE_PAGEADDR_H_
#define ENCODER_PAGE_PAGEADDR_H_

#include <memory>
#include <string>

#include "base/task/context.h"
#include "base/task/error.h"
#include "language_server/browser/browserabstractions/brp_client/brpclient.h"

namespace encoder {

// `browser_addr` with its path replaced by "/devtools/page/<target_id>";
// everything else stays. A browser address that is not a URL gives the
// parse error.
base::Result<std::string> BrowserWSToPageWS(const std::string& browser_addr,
                                            const std::string& target_id);

// A holder on the tab's address, opened without a custom dialer.
base::Result<std::shared_ptr<brpclient::Holder>> NewHolderForPage(
    const base::Context& ctx, const std::string& browser_addr,
    const std::string& target_id);

}  // namespace encoder

#endif  // ENCODER_PAGE_PAGEADDR_H_
