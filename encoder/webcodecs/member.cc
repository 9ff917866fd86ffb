/*
 * Carries one browser's page from connection to teardown. The page session fills payloads_, and a
 * thread started in Open takes each message, stamps it with the member's number and puts it into
 * the muxing task's queue. Start and Watch dereference session_, so they need an Open that
 * succeeded, while Failure, Gone and End also work without a session.
 */
#include "encoder/webcodecs/member.h"

#include <utility>

#include "encoder/page/binding_reader.h"

namespace encoder::webcodecs {

std::string ShownAddress(const std::string& addr) {
  const size_t scheme = addr.find("://");
  if (scheme == std::string::npos) return "an address that is not a URL";
  const size_t start = scheme + 3;
  size_t end = addr.find_first_of("/?#", start);
  if (end == std::string::npos) end = addr.size();
  std::string authority = addr.substr(start, end - start);
  // The last '@' ends the user part, so a password that itself holds one goes whole: u:p@q@host
  // leaves host.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  return addr.substr(0, start) + authority;
}

// shown_ is computed from addr_, since addr has been moved from by then; this relies on addr_
// being declared before shown_.
Member::Member(int64_t id, std::string addr,
               std::shared_ptr<brpclient::Holder> browser)
    : id_(id),
      addr_(std::move(addr)),
      shown_(ShownAddress(addr_)),
      browser_(std::move(browser)),
      payloads_(kPayloadQueueCapacity) {}

base::Error Member::Open(const base::Context& ctx, FrameServer& server,
                         base::Queue<Payload> mux_in, base::Signal stop,
                         std::function<void()> ended) {
  if (!browser_) {
    auto dialed = brpclient::NewHolder(ctx, addr_);
    if (!dialed.ok()) return dialed.error();
    browser_ = std::move(dialed).value();
    // Set only after a dial that succeeded: End closes a connection made here and leaves one that
    // was passed in open.
    own_browser_ = true;
  }
  auto session = PageSession::Open(ctx, browser_, addr_, server, payloads_, id_,
                                   &activity_);
  if (!session.ok()) return session.error();
  session_ = std::move(session).value();
  // The thread uses this, payloads_ and activity_, so End has to join it before the members are
  // destroyed.
  forwarder_ = std::thread([this, mux_in = std::move(mux_in),
                            stop = std::move(stop), ended = std::move(ended)] {
    while (std::optional<std::string> text = payloads_.Take()) {
      activity_.Touch();
      Payload p(*std::move(text));
      p.member = id_;
      if (!mux_in.Put(std::move(p), stop)) break;
    }
    ended();
  });
  return {};
}

base::Result<int64_t> Member::Start(const base::Context& ctx,
                                    const PageConfig& config) {
  auto slots = session_->Start(ctx, config);
  // With 3 slots that each ask 5 frames ahead this is 15; it stays 0 when the page fails to start.
  if (slots.ok()) requests_ = *slots * session_->Ahead();
  return slots;
}

int64_t Member::Requests() const { return requests_; }

void Member::Watch(Activity* activity, std::function<bool()> excused,
                   QuietWatch::Report report, base::Context ctx) {
  // Without an activity from the caller the watch gets activity_, which the forwarding thread
  // touches at each message.
  watch_ = std::make_unique<QuietWatch>(
      *session_, activity ? *activity : activity_, std::move(excused),
      std::move(report), std::move(ctx));
}

base::Error Member::Failure() const {
  return session_ ? session_->Failure() : base::Error();
}

base::Error Member::Gone() const {
  if (!session_) return {};
  // Asked before the connection's state, so a crash is the cause reported when both are set.
  if (base::Error crash = session_->Failure()) {
    return base::Wrap("the page is gone", crash);
  }
  if (base::Error closed = session_->Closed()) {
    return base::Wrap("the connection closed", closed);
  }
  return base::Error::New("the connection closed");
}

Member::~Member() { End(); }

void Member::End() {
  if (ended_) return;
  ended_ = true;
  // The watch was built on *session_, so it goes while the session still exists.
  watch_.reset();
  if (session_) {
    session_.reset();
  } else {
    payloads_.Close();  // no session: nothing would end the forwarding
  }
  if (forwarder_.joinable()) forwarder_.join();
  if (own_browser_) (void)browser_->Close();
}

}  // namespace encoder::webcodecs
