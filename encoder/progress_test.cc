#include "encoder/progress.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

using std::chrono::milliseconds;

TEST(FormatProgress, Table) {
  struct Case {
    ProgressFigures f;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      // Before the first second of a run nothing has a rate yet.
      {{}, 0, "frames 0 read, 0 in video, - fps, 0:00.0 elapsed, 0 B written"},
      // The recorder: no video time of its own.
      {{.frames_read = 61,
        .frames_in_video = 58,
        .bytes_written = 1536,
        .elapsed = milliseconds(2000)},
       0,
       "frames 61 read, 58 in video, 29.0 fps, 0:02.0 elapsed, 1.5 KiB "
       "written"},
      // A pool of browsers, one of them lost.
      {{.frames_read = 90,
        .frames_in_video = 60,
        .bytes_written = 2048,
        .elapsed = milliseconds(2000),
        .browsers = 3,
        .browsers_working = 2},
       0,
       "frames 90 read, 60 in video, 30.0 fps, 0:02.0 elapsed, 2.0 KiB "
       "written, 2 of 3 browsers working"},
      // The WebCodecs engine; times are cut, never rounded up, to tenths.
      {{.frames_read = 300,
        .frames_in_video = 298,
        .bytes_written = 4'300'000,
        .elapsed = milliseconds(10'000),
        .video_time = milliseconds(9'966)},
       0,
       "frames 300 read, 298 in video, 29.8 fps, 0:10.0 elapsed, video "
       "0:09.9 1.00x, 4.1 MiB written"},
      {{.frames_read = 108'000,
        .frames_in_video = 107'990,
        .bytes_written = int64_t{3} << 30,
        .elapsed = milliseconds(3'723'456),
        .video_time = milliseconds(3'599'700)},
       0,
       "frames 108000 read, 107990 in video, 29.0 fps, 1:02:03.4 elapsed, "
       "video 59:59.7 0.97x, 3.00 GiB written"},
      // Kept off a narrow terminal's last column, which would wrap it.
      {{.frames_read = 300, .elapsed = milliseconds(500)},
       30,
       "frames 300 read, 0 in video, "},
      {{.frames_read = 1, .elapsed = milliseconds(1000)},
       200,
       "frames 1 read, 0 in video, 0.0 fps, 0:01.0 elapsed, 0 B written"},
  };
  for (const Case& c : cases) {
    const std::string got = FormatProgress(c.f, c.width);
    EXPECT_EQ(got, c.want);
    if (c.width > 0) {
      EXPECT_LT(got.size(), c.width);
    }
  }
}

}  // namespace
}  // namespace encoder
