#!/usr/bin/env bash
# End to end, by hand (it makes a release build, about a minute the first time, so ctest does
# not run it): an installed 0.4.3 bundle updates itself from the dev backend to a newer
# release and restarts into the new window.
#
#   tests/e2e/update_install.sh [BUILD_DIR]     (default build-e2e-update; needs Xvfb)
#
# 1. scripts/release builds 0.4.3 with a fresh key pair and installs it as a bundle;
# 2. scripts/release builds the newer version with the same key into the dev backend's
#    storage/downloads folder, and the dev backend serves it;
# 3. the installed program's command table (corvane-hostctl of the same build, standing in for
#    the page's call) answers update_available with the new version and runs run_update, which
#    installs the package and restarts into the new executable in the same process;
# 4. the restarted process shows the window "Corvane Tracker" at 384x600, runs from the
#    replaced bundle, and the bundle's marker names the new version.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-e2e-update}"
new_version="0.5.0"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "update_install: FAIL: $*" >&2; exit 1; }

port=$(( 20000 + RANDOM % 20000 ))
base="http://127.0.0.1:$port"
keys="$work/keys"
app="$work/opt/corvane-tracker"

echo "== release 0.4.3, installed at $app"
"$root/scripts/release" --version 0.4.3 --build-dir "$build" --key-dir "$keys" --base-url "$base" \
  --out "$work/old" --install "$app" >/dev/null
cmake --build "$build" --target corvane-hostctl corvane-devserver -j"$(nproc)" >/dev/null
# The 0.4.3 command table, started from inside the bundle as the program itself would be.
cp "$app/corvane-tracker" "$work/tracker-0.4.3"
install -m 0755 "$build/host/corvane-hostctl" "$app/corvane-tracker"

echo "== release $new_version into the dev backend's downloads"
"$root/scripts/release" --version "$new_version" --build-dir "$build" --key-dir "$keys" --base-url "$base" \
  --out "$work/data/storage/downloads" >/dev/null
"$build/devserver/corvane-devserver" --port "$port" --data "$work/data" --quiet &
pids+=($!)
for _ in $(seq 50); do curl -fs "$base/storage/v1/object/public/downloads/latest.json" >/dev/null && break; sleep 0.1; done

offered="$("$app/corvane-tracker" update_available)"
[ "$offered" = "\"$new_version\"" ] || fail "update_available answered $offered"

echo "== run_update under Xvfb"
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/share"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
xvfb-run -a sh -c '
  "$0" run_update & p=$!
  for i in $(seq 100); do
    win=$(xwininfo -root -tree 2>/dev/null | grep "\"Corvane Tracker\"" | grep " 384x600+" || true)
    [ -n "$win" ] && break
    sleep 0.2
  done
  echo "window: $win"
  echo "exe: $(readlink /proc/$p/exe)"
  kill $p 2>/dev/null; wait $p 2>/dev/null; true
' "$app/corvane-tracker" > "$work/run.log" 2>&1 || true
cat "$work/run.log"

grep -q '^window: .*384x600' "$work/run.log" || fail "no 384x600 window after the restart"
grep -q "^exe: $app/corvane-tracker\$" "$work/run.log" || fail "the restarted process does not run from the bundle"
[ "$(sed -n 2p "$app/.corvane-bundle")" = "$new_version" ] || fail "the bundle was not replaced"
cmp -s "$app/corvane-tracker" "$work/tracker-0.4.3" && fail "the executable is still the old one"
[ -z "$(find "$work/opt" -maxdepth 1 -name '.corvane-tracker.update-*')" ] || fail "temporary folders left"
echo "update_install: PASS ($new_version installed and restarted)"
