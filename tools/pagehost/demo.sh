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
# A sanitizer build needs its runtimes loaded ahead of node.
if ldd "$KST_NPKSTPLUGIN" | grep -q libasan; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
exec node "$here/tools/pagehost/demo/page.js"
