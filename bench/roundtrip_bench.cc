// Does the encoder or the browser set the pace? Sends every frame of a PNG
// stream (standard input) to a recording tab twice, in alternating order:
//   prepared: the data URL was built before the clock started, so the time
//             is the browser's own round trip (plus one copy into the
//             request);
//   encoder:  the recorder loop's own step, from the image bytes to the
//             reply: the data URL built into the request, then the call.
// Prints per-frame medians and means and their ratio. Attaches to
// OXL_BROWSER_WS_URL when it is set, else launches a private browser.
//
//   ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 100
//       -f image2pipe -c:v png - | build/roundtrip_bench
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/context.h"
#include "encoder/input/png_split.h"
#include "encoder/launcher/launcher.h"
#include "encoder/page/tab.h"
#include "encoder/recorder/frame_call.h"
#include "encoder/recorder/recorder.h"
#include "encoder/recorder/recorder_script.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kBinding[] = "sendWebMChunk";
constexpr size_t kBlockFrames = 20;

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
  double median, mean;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / static_cast<double>(v.size())};
}

int Fail(const char* what, const base::Error& err) {
  fprintf(stderr, "roundtrip_bench: %s: %s\n", what, err.text().c_str());
  return 1;
}

}  // namespace

int main() {
  std::vector<encoder::ByteView> images;
  {
    auto splitter =
        encoder::splitPNGFrames(std::make_unique<encoder::FdReader>(0));
    while (auto image = splitter->images.Take())
      images.push_back(std::move(*image));
    splitter->task.join();
  }
  if (images.empty()) {
    fprintf(stderr, "roundtrip_bench: no PNG images on standard input\n");
    return 2;
  }
  auto dims = encoder::getPNGDimensions(images[0].str());
  if (!dims.ok()) return Fail("first image", dims.error());

  std::string addr;
  std::unique_ptr<encoder::BrowserProcess> browser_process;
  base::Context ctx = base::Context::Background();
  base::Result<std::shared_ptr<brpclient::Holder>> browser =
      base::Error::New("not connected");
  if (const char* url = getenv("OXL_BROWSER_WS_URL"); url && *url) {
    addr = url;
    browser = brpclient::NewHolder(ctx, addr);
  } else {
    // Over the launched browser's pipe, its tab too.
    auto launched = encoder::launchPrivateHeadlessVantor();
    if (!launched.ok()) return Fail("launch browser", launched.error());
    browser = std::move(launched->browser);
    browser_process = std::move(launched->process);
  }
  if (!browser.ok()) return Fail("connect", browser.error());
  auto created = (*browser)->CreateHiddenTarget(ctx, "about:blank");
  if (!created.ok()) return Fail("create hidden tab", created.error());
  auto tab = encoder::connectToTab(ctx, **browser, addr, created->targetId);
  if (!tab.ok()) return Fail("connect to tab", tab.error());
  if (auto err = (*tab)->Client->Runtime.Enable(ctx))
    return Fail("enable", err);
  if (auto err = (*tab)->Client->Runtime.AddBinding(ctx, {kBinding})) {
    return Fail("add binding", err);
  }
  // The page's chunks are read and dropped, so that the browser does all
  // the work it does for the encoder.
  auto sub = (*tab)->Client->Runtime.BindingCalled(ctx);
  if (!sub.ok()) return Fail("subscribe", sub.error());
  base::Signal stop_drain;
  std::thread drain([&] {
    while ((*sub)->WaitReady(stop_drain) && (*sub)->Recv().ok()) {
    }
  });
  auto controller =
      encoder::initRecorderJS(ctx, **tab, kBinding, dims->width, dims->height);
  if (!controller.ok()) return Fail("init recorder", controller.error());

  auto call = [&](brpclient::RawJSONWriter value) {
    brpclient::runtime::CallFunctionOnArgs args;
    args.functionDeclaration = encoder::kAddFrameFunction;
    args.objectId = *controller;
    args.arguments.push_back({std::move(value)});
    args.awaitPromise = true;  // as the recorder loop does
    return (*tab)->Client->Runtime.CallFunctionOn(ctx, args);
  };

  // A call returns once the page has room for another frame, while it still
  // paints the ones before: single calls share their time with their
  // neighbours, so the figure is the time per frame over a block of
  // frames. Blocks alternate between the two ways, each with frames of its
  // own (the page might keep a decoded image by its URL).
  std::vector<double> prepared, encoded;
  for (size_t first = 0, block = 0; first < images.size();
       first += kBlockFrames, ++block) {
    const size_t last = std::min(images.size(), first + kBlockFrames);
    const bool use_prepared = block % 2 == 0;
    std::vector<std::string> urls;
    if (use_prepared) {
      for (size_t i = first; i < last; ++i) {
        encoder::dataURLValue(images[i]).write(urls.emplace_back());
      }
    }
    const auto start = Clock::now();
    for (size_t i = first; i < last; ++i) {
      brpclient::RawJSONWriter value;
      if (use_prepared) {
        const std::string& url = urls[i - first];
        value.size_hint = url.size();
        value.write = [&url](std::string& out) { out.append(url); };
      } else {
        value = encoder::dataURLValue(images[i]);
      }
      auto reply = call(std::move(value));
      if (!reply.ok()) return Fail("send frame", reply.error());
    }
    const double per_frame =
        Millis(Clock::now() - start) / static_cast<double>(last - first);
    (use_prepared ? prepared : encoded).push_back(per_frame);
  }
  if (prepared.empty() || encoded.empty()) {
    fprintf(stderr, "roundtrip_bench: needs more than %zu frames\n",
            kBlockFrames);
    return 2;
  }

  const Stats p = Summarise(prepared), e = Summarise(encoded);
  printf("frames: %zu of %ux%u, %.0f KB of PNG on average\n", images.size(),
         dims->width, dims->height, [&] {
           double sum = 0;
           for (const auto& im : images) sum += static_cast<double>(im.size());
           return sum / static_cast<double>(images.size()) / 1024;
         }());
  printf("time per frame over blocks of %zu frames (%zu blocks each way)\n",
         kBlockFrames, encoded.size());
  printf("| | median ms | mean ms |\n|---|---|---|\n");
  printf("| browser round trip (prepared message) | %.2f | %.2f |\n", p.median,
         p.mean);
  printf("| recorder loop step (encoder) | %.2f | %.2f |\n", e.median, e.mean);
  printf("| ratio encoder / prepared | %.3f | %.3f |\n", e.median / p.median,
         e.mean / p.mean);

  stop_drain.Close();
  drain.join();
  (void)(*tab)->Close();
  (void)(*browser)->Client->Target.CloseTarget(ctx, {created->targetId});
  (void)(*browser)->Close();
  if (browser_process) browser_process->Kill();
  return 0;
}
