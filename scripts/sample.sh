#!/usr/bin/env bash
# The main job: sets up, builds, encodes a generated sample PNG stream into
# sample.webm with a private headless browser, and shows what ffprobe says.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DOXL_BUILD_TESTS=OFF -DOXL_BUILD_BENCH=OFF
# Paced at 30 frames a second, as a screencast arrives: frame times are paint times.
ffmpeg -v error -re -f lavfi -i testsrc2=s=640x480:r=30 -frames:v 90 -f image2pipe -c:v png - \
  | ./build/oxl-encoder > sample.webm
ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames -show_entries format=format_name \
  -of default=noprint_wrappers=1 sample.webm
