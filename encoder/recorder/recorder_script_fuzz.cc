// Fuzzes the template parser and renderer with any template text and any
// values: no crash, a parsed template always renders, and literal text and
// values come out unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "encoder/recorder/recorder_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  encoder::recorderScriptParams params;
  params.ChunkInterval = in.ConsumeIntegral<int64_t>();
  params.Width = in.ConsumeIntegral<int64_t>();
  params.Height = in.ConsumeIntegral<int64_t>();
  params.BindingName = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();

  auto t = encoder::ScriptTemplate::Parse(text);
  if (t.ok()) {
    std::string out = "prefix";
    if (base::Error err = t->Render(params, out)) std::abort();
    if (out.compare(0, 6, "prefix") != 0) std::abort();
    if (text.find("{{") == std::string::npos && out.substr(6) != text) {
      std::abort();
    }
  } else if (t.error().text().empty()) {
    std::abort();
  }

  // The program's own template takes any values.
  std::string script;
  if (base::Error err = encoder::recorderScript().Render(params, script)) {
    std::abort();
  }
  if (script.find("window['" + params.BindingName + "']") ==
      std::string::npos) {
    std::abort();
  }
  return 0;
}
