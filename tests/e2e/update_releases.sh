#!/usr/bin/env bash
# Builds the two releases the update test needs, once per run, before it starts:
#   OUT/bundle      0.4.3 installed as a bundle (the test copies it into its own folder)
#   OUT/downloads   the 0.5.0 package, its signature and latest.json, for the dev backend
# Both are built in BUILD_DIR/e2e-release and signed with the key pair kept in OUT/../e2e-keys
# (kept between runs, so a rerun rebuilds only what the version changes).
#
#   tests/e2e/update_releases.sh BUILD_DIR BASE_URL OUT [JOBS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="${1:?build folder}"
base_url="${2:?backend base URL}"
out="${3:?output folder}"
export CORVANE_RELEASE_JOBS="${4:-${CORVANE_RELEASE_JOBS:-$(nproc)}}"
keys="$(dirname "$out")/e2e-keys"

rm -rf "$out"
mkdir -p "$out"
release() {
  "$root/scripts/release" --build-dir "$build_dir/e2e-release" --key-dir "$keys" --base-url "$base_url" "$@"
}
release --version 0.4.3 --out "$out/old" --install "$out/bundle"
release --version 0.5.0 --out "$out/downloads"
