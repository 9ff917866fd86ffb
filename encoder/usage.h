// What `oxl-encoder --help` prints, and the one-line hint for a wrong
// argument. Kept in one place so that a new setting is added once; the man
// page doc/oxl-encoder.1 says the same at more length.
#ifndef ENCODER_USAGE_H_
#define ENCODER_USAGE_H_

namespace encoder {

inline constexpr char kUsage[] =
    R"(Usage: oxl-encoder < PNG-STREAM > VIDEO.webm
       oxl-encoder --help | --version

Reads PNG images written back to back on standard input and writes one WebM
(VP9) video on standard output, recorded by a headless Chromium that it drives
over the DevTools protocol. It takes no other arguments and reads no
configuration file. Frame times are the moments at which the browser paints
the frames, so feed them at the rate they should play (ffmpeg -re does).

Example:
  ffmpeg -re -i input.mp4 -f image2pipe -c:v png - | oxl-encoder > out.webm

Environment:
  OXL_BROWSER_WS_URL  DevTools WebSocket address of a running browser
                      (ws://127.0.0.1:9222/devtools/browser/...) to attach to;
                      unset or empty: launch a private headless browser
  VANTOR_PATH         the browser executable to launch, used as given; unset:
                      looked up in PATH (chromium among others), then
                      /usr/bin/chromium
  TMPDIR              where the private browser's profile directory is made
                      (default /tmp)
  KELVOR_MAX_LOG_MB, KELVOR_STDERRTHRESHOLD, KELVOR_LOGTOSTDERR,
  KELVOR_ALSOLOGTOSTDERR, KELVOR_LOG_DIR
                      logging settings: checked at start-up, otherwise without
                      effect; every log line goes to standard error

Exit status:
  0        the input was encoded to its end (also when standard output closed
           early)
  1        the browser, its connection or the encoding tab could not be set up
           (without a message: check that chromium starts, or set
           VANTOR_PATH); or the video could not be completed; or a malformed
           KELVOR_STDERRTHRESHOLD
  2        a wrong argument, or a malformed KELVOR_MAX_LOG_MB,
           KELVOR_LOGTOSTDERR or KELVOR_ALSOLOGTOSTDERR
  128+n    interrupted by signal n (SIGINT, SIGTERM)
)";

inline constexpr char kUsageHint[] =
    "usage: oxl-encoder < PNG-STREAM > VIDEO.webm "
    "(no arguments; see oxl-encoder --help)";

}  // namespace encoder

#endif  // ENCODER_USAGE_H_
