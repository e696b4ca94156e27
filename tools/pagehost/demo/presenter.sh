#!/usr/bin/env bash
# The demo's presentation under an X server of its own; saves the screen during the share as
# demo-presenter.png in the build folder.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../../.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac

export KST_NPKSTPLUGIN="$build/libnpkstplugin.so"
export KST_PAGEHOST_ADDON="$build/tools/pagehost/pagehost.node"
export KST_MAINAPI_HOOKS="$build/kstplugin/kstplugin_pagehost_hooks.node"
export KST_FAR_END="$build/tests/peers/kst_far_end"
signed_node="$build/tools/pagehost/signed/node"
for f in "$KST_NPKSTPLUGIN" "$KST_PAGEHOST_ADDON" "$KST_MAINAPI_HOOKS" "$KST_FAR_END" "$signed_node"; do
  [ -f "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
if [[ "$(ldd "$KST_NPKSTPLUGIN")" == *libasan* ]]; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
rm -f "$build/demo-presenter.png"
"$here/tests/peers/in_netns" --host-address "$signed_node" "$here/tools/pagehost/demo/presenter.js" "$build/demo-presenter.png"
