#!/usr/bin/env bash
# Starts the browser once and lets it end, so that its files are in the page
# cache before the browser tests run. The encoder gives a launched browser
# about 4 seconds to come up; a first start from a cold disk on a small,
# busy machine can take longer, and would fail whichever test came first.
set -euo pipefail
browser=${VANTOR_PATH:-/usr/bin/chromium}
profile=$(mktemp -d "${TMPDIR:-/tmp}/oxl_warm_browser.XXXXXX")
trap 'rm -rf "$profile"' EXIT
args=(--headless --disable-gpu --no-first-run --disable-background-networking
      --disable-component-update --disable-sync --user-data-dir="$profile")
if [ "$(id -u)" = 0 ]; then args+=(--no-sandbox); fi
start=$(date +%s%N)
timeout 120 "$browser" "${args[@]}" --dump-dom about:blank >/dev/null 2>&1
echo "browser started and ended in $(( ($(date +%s%N) - start) / 1000000 )) ms"
