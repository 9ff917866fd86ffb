#!/usr/bin/env bash
# Installs what building, testing and running oxl-encoder needs on Debian 12.
# Idempotent: installs only the packages that are missing.
set -euo pipefail

packages=(
  # toolchains and build tools
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
  # the format check of scripts/test.sh
  clang-format
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  nlohmann-json3-dev libsimdjson-dev libdeflate-dev zlib1g-dev
  # wss:// browser addresses
  libssl-dev openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the WebCodecs page's tests (node --test)
  nodejs
  # the browser, and ffmpeg to make PNG streams and check WebM output
  chromium ffmpeg
  # measuring runs; the benchmark's independent DevTools client
  time procps python3 python3-websockets
  # the pool tests: a TLS relay, and a browser in a network namespace of its own
  socat iproute2 util-linux
  # checking the man page
  groff-base
  # other players and demuxers that read the seekable recorder files:
  # mkvinfo and mkvmerge, mpv, GStreamer's matroskademux and vp9dec
  mkvtoolnix mpv gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
