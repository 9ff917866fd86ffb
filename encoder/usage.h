// What `oxl-encoder --help` prints, and the one-line hint for a wrong
// argument. Kept in one place so that a new setting is added once; the man
// page doc/oxl-encoder.1 says the same at more length.
#ifndef ENCODER_USAGE_H_
#define ENCODER_USAGE_H_

namespace encoder {

// Holds the whole help text as one raw string, so line breaks, quotes and spaces print exactly as
// typed here. The text starts right after the opening parenthesis, which leaves no blank line at
// the top, and its last line ends with a newline of its own. A closing parenthesis directly
// followed by a double quote would end the literal early, so the text must not contain that pair.
// A setting can appear in several places: its own entry, the entries that require or exclude it,
// and the exit status list. A change to its rules has to reach all of them.
inline constexpr char kUsage[] =
    R"(Usage: oxl-encoder < PNG-STREAM > VIDEO.webm
       oxl-encoder --help | --version

Reads PNG images written back to back on standard input and writes one WebM
(VP9) video on standard output, recorded by a headless Chromium that it drives
over the DevTools protocol. It takes no other arguments and reads no
configuration file. Frame times are the moments at which the browser paints
the frames, so feed them at the rate they should play (ffmpeg -re does), or
time the frames yourself:
  (default)               paint times: frames fed at the rate they should play
  OXL_FRAME_RATE=30       frame i at i / 30 s, a file encoded as fast as the
                          browser can
  OXL_TIMESTAMPS=arrival  each frame at the time it was read: live capture,
                          every frame kept at its time; recommended for live
                          capture above 640x480 or 30 frames a second. A live
                          pipe lags by up to a few seconds (one second per
                          encoder working side by side)
Transparent PNGs keep their transparency: the video carries VP9 alpha (with
OXL_FRAME_RATE or OXL_TIMESTAMPS when the first frame has an alpha channel).

Example:
  ffmpeg -i input.mp4 -f image2pipe -c:v png - | OXL_FRAME_RATE=30 oxl-encoder > out.webm

Environment:
  OXL_BROWSER_WS_URL  DevTools WebSocket address of a running browser
                      (ws://127.0.0.1:9222/devtools/browser/..., or wss://)
                      to attach to; several separated by white space: a
                      pool sharing the encode, with OXL_FRAME_RATE or
                      OXL_TIMESTAMPS only; unset or empty: launch a private
                      headless browser, reached over a pipe: it opens no
                      port another user could reach; white space alone is
                      refused
  VANTOR_PATH         the browser executable to launch, used as given; unset:
                      looked up in PATH (chromium among others), then
                      /usr/bin/chromium; it must take
                      --remote-debugging-pipe=cbor and keep fds 3 and 4 (a
                      wrapper script that execs the browser does)
  OXL_FRAME_RATE      set and not empty: the exact-frame-rate mode, frame i at
                      i / rate, encoded as fast as the browser can; a
                      positive decimal (30, 29.97) or a fraction (30000/1001),
                      from 1/10000 to 1000
  OXL_TIMESTAMPS      set and not empty: arrival, each frame at the moment
                      its last byte was read (the same engine as
                      OXL_FRAME_RATE, which cannot be set with it)
  OXL_ENCODERS        with OXL_FRAME_RATE or OXL_TIMESTAMPS: how many VP9
                      encoders work side by side, 1 to 16; unset: chosen from
                      the browser's cores
  OXL_BITRATE         target bits per second, a positive integer with an
                      optional k or M suffix (4M), at most 4294967295; unset:
                      the browser's choice, 4M with OXL_FRAME_RATE or
                      OXL_TIMESTAMPS
  OXL_QUALITY         with OXL_FRAME_RATE or OXL_TIMESTAMPS: constant quality,
                      every frame at quantizer 0 (best, lossless) to 63
                      (smallest) instead of a bitrate; not with OXL_BITRATE
  OXL_CODEC           vp9 (the default) or av1: with OXL_FRAME_RATE or
                      OXL_TIMESTAMPS, av1 makes an AV1 video (smaller at
                      the same quality; Chromium, mpv and ffmpeg play it); a
                      transparent first frame then ends the run, as no
                      player reads AV1's alpha: use vp9 to keep it
  OXL_AUDIO           with OXL_FRAME_RATE or OXL_TIMESTAMPS: a sound file put
                      beside the video as an Opus track, encoded by the
                      browser; WAV read as the video goes, from a file or a
                      pipe: OXL_AUDIO=<(ffmpeg -nostdin -i in.mp4 -f wav -);
                      FLAC, MP3, Ogg, AAC and the like decoded whole by the
                      browser, up to 12 MiB
  OXL_AUDIO_BITRATE   the Opus track's bits per second, 6000 to 510000 (128k,
                      the default); only with OXL_AUDIO
  OXL_PROGRESS        1: the status line on standard error (frames read and
                      in the video, fps, elapsed time, video time and speed,
                      bytes written), redrawn twice a second; 0: none; unset:
                      drawn when standard error is a terminal
  TMPDIR              where the private browser's profile directory is made
                      (default /tmp)
  KELVOR_MAX_LOG_MB, KELVOR_STDERRTHRESHOLD, KELVOR_LOGTOSTDERR,
  KELVOR_ALSOLOGTOSTDERR, KELVOR_LOG_DIR
                      logging settings: checked at start-up, otherwise without
                      effect; every log line goes to standard error

Exit status:
  0        the input was encoded to its end (also when the reader of standard
           output went away early)
  1        the browser, its connection or the encoding tab could not be set up
           (without a message: check that chromium starts, or set
           VANTOR_PATH); or the video could not be completed (the tab
           crashed or stopped answering, or frames were missing in the
           exact-frame-rate mode); or the OXL_AUDIO file could not be read
           or decoded; or writing standard output failed; or a
           malformed KELVOR_STDERRTHRESHOLD
  2        a wrong argument; a malformed OXL_FRAME_RATE, OXL_TIMESTAMPS,
           OXL_ENCODERS, OXL_BITRATE, OXL_CODEC or OXL_PROGRESS, or both of
           the first two set; an OXL_BROWSER_WS_URL of white space alone;
           or a malformed OXL_QUALITY, or one set with
           OXL_BITRATE; or OXL_QUALITY, OXL_AUDIO or OXL_CODEC=av1 without
           OXL_FRAME_RATE and OXL_TIMESTAMPS; an OXL_AUDIO that does not
           open, a malformed OXL_AUDIO_BITRATE or one without OXL_AUDIO; or a
           malformed KELVOR_MAX_LOG_MB, KELVOR_LOGTOSTDERR or
           KELVOR_ALSOLOGTOSTDERR
  128+n    interrupted by signal n (SIGINT, SIGTERM)
)";

// The two literals are joined into one line by the language; the space that ends the first keeps
// the file name apart from the parenthesis. Unlike kUsage it carries no newline at its end, so
// whatever prints it has to supply one. It names no setting and sends the reader to --help
// instead, so it changes only when the command line itself does.
inline constexpr char kUsageHint[] =
    "usage: oxl-encoder < PNG-STREAM > VIDEO.webm "
    "(no arguments; see oxl-encoder --help)";

}  // namespace encoder

#endif  // ENCODER_USAGE_H_
