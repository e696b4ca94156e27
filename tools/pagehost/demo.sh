#!/usr/bin/env bash
# Loads the plug-in into the page host and runs the demo page script against it.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac

export KST_PAGEHOST_ADDON="$build/tools/pagehost/pagehost.node"
export KST_NPKSTPLUGIN="$build/libnpkstplugin.so"
for f in "$KST_PAGEHOST_ADDON" "$KST_NPKSTPLUGIN"; do
  [ -f "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
# Without a sound server of its own the demo starts a private one with a null sink, so the
# device lists have something to show.
if [ -z "${PULSE_SERVER:-}" ] && command -v pulseaudio >/dev/null && ! PULSE_AUTOSPAWN=no timeout 5 pactl info >/dev/null 2>&1; then
  pulse=$(mktemp -d)
  mkdir -p "$pulse/runtime" && chmod 700 "$pulse/runtime"
  cat >"$pulse/demo.pa" <<PA
load-module module-null-sink sink_name=demo_speaker sink_properties=device.description=Demo-Speaker
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/runtime/native
PA
  HOME=$pulse XDG_RUNTIME_DIR=$pulse/runtime LD_PRELOAD= pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    -F "$pulse/demo.pa" --log-target=stderr --log-level=0 2>/dev/null &
  pulse_pid=$!
  trap 'kill $pulse_pid 2>/dev/null; rm -rf "$pulse"' EXIT
  export PULSE_SERVER="unix:$pulse/runtime/native"
  for _ in $(seq 100); do timeout 5 pactl info >/dev/null 2>&1 && break; sleep 0.05; done
fi
# A sanitizer build needs its runtimes loaded ahead of node.
# Not `ldd | grep -q`: grep leaving early breaks the pipe, which pipefail reads as no match.
if [[ "$(ldd "$KST_NPKSTPLUGIN")" == *libasan* ]]; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
# The call's far end takes port 5060: the page runs in a network namespace of its own.
"$here/tests/peers/in_netns" --host-address node "$here/tools/pagehost/demo/page.js"
# The heard call per codec, on a sound server of its own; KST_DEMO_KEEP=<folder> keeps the recordings.
"$here/tests/peers/in_netns" --host-address node "$here/tools/pagehost/demo/heardCall.js"
# The video call on tiles, which saves the far end's tile as demo-tile.png.
"$here/tools/pagehost/demo/video-tile.sh" "$build"
# A presentation with the presenter widget, the sharing border and its info bar, which saves the
# screen during the share as demo-presenter.png.
"$here/tools/pagehost/demo/presenter.sh" "$build"
