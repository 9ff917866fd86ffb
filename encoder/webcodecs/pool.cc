/*
 * Runs the browsers that encode, one or several, behind the same Open, Start and End. A lone
 * browser is opened and started on the caller's thread, and its failure fails the run. Of several,
 * each has a joining thread that opens it, waits for the configuration, starts it and sets its
 * watch, while Open and Start return once a first browser has got that far. A browser goes from
 * opening to working to gone under mu_, and the run fails for lost browsers only when none is
 * left.
 */
#include "encoder/webcodecs/pool.h"

#include <utility>

#include "base/log/log.h"

namespace encoder::webcodecs {

Pool::Pool(Run run, std::shared_ptr<brpclient::Holder> browser,
           std::string addr)
    : run_(std::move(run)), spread_(false) {
  members_.push_back(
      std::make_unique<Member>(0, std::move(addr), std::move(browser)));
  state_.assign(1, State::kOpening);
  opening_ = 1;
  // Browsers that may still send to the muxing task; whoever brings the count to zero closes
  // mux_in.
  producers_ = 1;
}

Pool::Pool(Run run, const std::vector<std::string>& addrs)
    : run_(std::move(run)), spread_(true) {
  const int64_t n = static_cast<int64_t>(addrs.size());
  for (int64_t i = 0; i < n; ++i) {
    members_.push_back(
        std::make_unique<Member>(i, addrs[static_cast<size_t>(i)], nullptr));
  }
  state_.assign(addrs.size(), State::kOpening);
  opening_ = n;
  producers_ = n;
  // The joins have a context of their own because they outlast Open: slower browsers go on joining
  // after the first has let it return.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  join_ctx_ = ctx;
  cancel_joins_ = cancel;
}

Pool::~Pool() { End(); }

// A lone browser's page ends the muxing task's messages when its
// connection ends, as the only sender; a pool's browsers end them
// together, when the last is gone. Ended before the teardown, a pool's
// browser is lost, and a lone one's end fails the run at once, saying
// which end it was: nothing more can come from it.
base::Error Pool::openMember(const base::Context& ctx, Member& m) {
  // The loss is reported before mux_in is closed, so the muxing task does not see its messages end
  // ahead of the reason.
  return m.Open(ctx, run_.server, run_.mux_in, ended_, [this, &m] {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = --producers_ == 0;
    }
    if (!ended_.Closed()) {
      if (spread_) {
        leave(m, m.Gone());
      } else {
        run_.failure.Report(m.Gone());
      }
    }
    if (last) run_.mux_in.Close();
  });
}

base::Error Pool::Open(const base::Context& ctx) {
  if (!spread_) {
    base::Error err = openMember(ctx, *members_[0]);
    if (err) {
      std::lock_guard lock(mu_);
      producers_ = 0;
      run_.mux_in.Close();
    }
    return err;
  }
  countBrowsers();
  // The run's context ends the joins too: an interrupt stops a dial.
  cancel_joins_on_ctx_ = ctx.Done().OnClose([c = cancel_joins_] { c(); });
  for (auto& m : members_) {
    joiners_.emplace_back([this, mp = m.get()] { join(*mp); });
  }
  base::WaitAny({one_opened_, none_left_, ctx.Done()});
  // Looked at first, so a browser that opened counts even when the context ended in the same
  // moment.
  if (one_opened_.Closed()) return {};
  base::Error err = noneCanServe();
  if (!ctx.Done().Closed()) base::log::Errorf("webm encoder: %v", err);
  return err;
}

base::Error Pool::noneCanServe() const {
  std::lock_guard lock(mu_);
  return base::Error::New("none of the " + std::to_string(members_.size()) +
                          " browsers can serve (the last: " + last_refusal_ +
                          ")");
}

base::Error Pool::Start(const base::Context& ctx, const PageConfig& config) {
  if (spread_) {
    config_ = config;
    // Closed only after config_ is set: the joining threads read config_ without a lock once this
    // signal lets them through.
    configured_.Close();
    base::WaitAny({one_working_, none_left_, ctx.Done()});
    if (one_working_.Closed()) return {};
    return noneCanServe();
  }
  Member& m = *members_[0];
  auto encoders = m.Start(ctx, config);
  if (!encoders.ok()) return encoders.error();
  slots_ = *encoders;
  requests_ = m.Requests();
  {
    std::lock_guard lock(mu_);
    state_[0] = State::kWorking;
    opening_ = 0;
    working_ = 1;
  }
  run_.activity.Touch();
  m.Watch(
      &run_.activity, [this] { return excused(); },
      [this](const base::Error& err, bool tell) {
        run_.failure.Report(err, tell);
      },
      ctx);
  return {};
}

// Held back by the reader, or waiting for input that has not come: neither
// is the page's fault.
bool Pool::excused() const {
  // An empty store excuses the page only while input may still come; once the input is over,
  // silence counts against it.
  return run_.server.HeldBack() ||
         (run_.store.held() == 0 && !run_.input_over.load());
}

base::Error Pool::LoneFailure() const {
  return spread_ ? base::Error() : members_[0]->Failure();
}

void Pool::join(Member& m) {
  if (base::Error err = openMember(join_ctx_, m)) {
    {
      // A browser that did not open sends nothing, so it is taken off the producers here.
      std::lock_guard lock(mu_);
      if (--producers_ == 0) run_.mux_in.Close();
    }
    leave(m, err);
    return;
  }
  one_opened_.Close();
  // Anything but configured_ means the pool is ending; End then tears the browser down, and it is
  // not reported as lost.
  if (base::WaitAny({configured_, ended_}) != 0) return;
  auto slots = m.Start(join_ctx_, config_);
  if (!slots.ok()) {
    leave(m, slots.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    State& st = state_[static_cast<size_t>(m.id())];
    // The connection may have ended during Start, and leave has then already taken this browser
    // off opening_; going on would count it down twice.
    if (st == State::kGone) return;
    st = State::kWorking;
    --opening_;
    ++working_;
  }
  slots_ += *slots;
  requests_ += m.Requests();
  countBrowsers();
  // Closed after the slots and requests are added, so that Start returns with at least this
  // browser's share in the totals.
  one_working_.Close();
  run_.server.Poke();
  const int64_t id = m.id();
  // Unlike a lone browser, one of several is also excused while the server has it waiting, and its
  // failure makes it leave instead of failing the run.
  m.Watch(
      nullptr, [this, id] { return excused() || run_.server.Waiting(id); },
      [this, &m](const base::Error& err, bool) { leave(m, err); }, join_ctx_);
}

void Pool::Lose(int64_t member, const base::Error& err) {
  if (member < 0 || static_cast<size_t>(member) >= members_.size()) return;
  leave(*members_[static_cast<size_t>(member)], err);
}

void Pool::leave(Member& m, const base::Error& err) {
  bool none_left = false, was_working = false;
  const int64_t n = static_cast<int64_t>(members_.size());
  {
    std::lock_guard lock(mu_);
    State& st = state_[static_cast<size_t>(m.id())];
    // A loss can be told from several sides, such as the watch, the connection's end and Lose; the
    // first one counts and the rest change nothing.
    if (st == State::kGone) return;
    was_working = st == State::kWorking;
    (was_working ? working_ : opening_)--;
    st = State::kGone;
    last_refusal_ = m.shown() + ": " + err.text();
    // With one browser working and one still opening, losing the first leaves 0 and 1: the run
    // goes on, carried by the one to come.
    none_left = working_ == 0 && opening_ == 0;
  }
  // Outside the block above, since countBrowsers takes mu_ itself.
  countBrowsers();
  const std::vector<int64_t> redo = run_.server.Lost(m.id());
  if (!ended_.Closed() && !run_.failure.Failed().Closed()) {
    std::string what =
        none_left ? "no browser is left" : "the others carry the run";
    // Segments 4 and 7 with others left read "segments 4, 7 to be encoded again by the others".
    if (!redo.empty()) {
      what = redo.size() > 1 ? "segments" : "segment";
      for (size_t i = 0; i < redo.size(); ++i) {
        what += (i == 0 ? " " : ", ") + std::to_string(redo[i]);
      }
      what += none_left ? " unfinished, and no browser is left"
                        : " to be encoded again by the others";
    }
    base::log::Warningf("webm encoder: browser %d of %d (%s) %s: %v; %s",
                        m.id() + 1, n, m.shown(),
                        was_working ? "is lost" : "cannot serve", err, what);
  }
  if (!none_left) return;
  none_left_.Close();
  // Before one was working, the start tells that none could serve.
  if (one_working_.Closed()) {
    run_.failure.Report(
        base::Error::New("every browser of the " + std::to_string(n) +
                         " is lost; the video ends with the segments written"));
  }
}

void Pool::countBrowsers() {
  if (!spread_) return;
  std::lock_guard lock(mu_);
  run_.progress.browsers = static_cast<int64_t>(members_.size());
  run_.progress.browsers_working = working_;
}

void Pool::End() {
  // Makes a second call, such as the destructor's after an explicit End, do nothing.
  if (ended_.Closed()) return;
  // Closed before anything is torn down: connections that end from here on are not taken for
  // losses, and joining threads waiting for the configuration return.
  ended_.Close();
  cancel_joins_();
  // Joined before the browsers are ended, as a joining thread may still be opening or starting its
  // own.
  for (std::thread& t : joiners_) t.join();
  joiners_.clear();
  // Side by side: each browser's teardown is bounded, and one that no
  // longer answers must not add its bounds to the others'.
  std::vector<std::thread> ends;
  for (auto& m : members_) ends.emplace_back([mp = m.get()] { mp->End(); });
  for (std::thread& t : ends) t.join();
}

}  // namespace encoder::webcodecs
