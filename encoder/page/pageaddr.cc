/*
 * Derives a tab's DevTools address from the browser's by swapping the path, then dials it, so an
 * address that does not parse fails before any connection is tried.
 */
#include "encoder/page/pageaddr.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace encoder {

base::Result<std::string> BrowserWSToPageWS(const std::string& browser_addr,
                                            const std::string& target_id) {
  auto parsed = boost::urls::parse_uri_reference(browser_addr);
  if (!parsed) {
    return base::Error::New("parse " + browser_addr + ": " +
                            parsed.error().message());
  }
  // The parse result is a view into browser_addr; changing the path needs a url that owns its
  // text.
  boost::urls::url u(*parsed);
  // set_path escapes what the path cannot hold as it is.
  u.set_path("/devtools/page/" + target_id);
  return std::string(u.buffer());
}

base::Result<std::shared_ptr<brpclient::Holder>> NewHolderForPage(
    const base::Context& ctx, const std::string& browser_addr,
    const std::string& target_id) {
  auto addr = BrowserWSToPageWS(browser_addr, target_id);
  if (!addr.ok()) return addr.error();
  return brpclient::NewHolder(ctx, *addr);
}

}  // namespace encoder
