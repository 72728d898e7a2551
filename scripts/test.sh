#!/usr/bin/env bash
# Installs everything the tests need, checks that every source is in the house style (scripts/format.sh
# applies it), builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer, compiles the
# benchmarks, checks the Debian package and runs every test through CTest. Desktop tests start their own
# Xvfb, keyring tests their own D-Bus session and Secret Service.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
if [[ -x scripts/install-test-peers.sh ]]; then bash scripts/install-test-peers.sh; fi

# A source that clang-format 16 would change fails the run before anything builds.
bash scripts/format.sh --check

# Objects compiled in another checkout of the same sources come from ccache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=$(nproc)
cmake --preset ci
cmake --build --preset ci -j "$jobs"

# The benchmarks are compiled and linked (never run here), so that none stops building unnoticed.
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"

# The Debian package builds, holds what it should and starts from a scratch root.
bash scripts/package.sh

# A test that drives the real browser (label "browser") can lose a round to the browser itself: now and
# then headless chromium never follows the provider's last redirect. Such a test, and only such, gets one
# more try; any other failure fails the run. The fuzz targets run after the other tests.
if ! ctest --preset ci -j 4 -LE fuzz; then
  browser_tests=" $(ctest --preset ci -N -L browser | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ') "
  while IFS=: read -r _ name; do
    [[ "$browser_tests" == *" $name "* ]] || exit 1
  done < build/ci/Testing/Temporary/LastTestsFailed.log
  echo "test: retrying the browser tests that failed"
  ctest --preset ci --rerun-failed
fi

# Every reader of outside input fuzzed from its committed seeds (label "fuzz"), all targets at once for
# BRISKO_FUZZ_SECONDS each (a minute): an input that crashes, hangs, leaks or breaks a property the
# reader promises fails the run, and is kept under build/ci/fuzz-artifacts/.
fuzz_targets=$(ctest --preset ci -N -L fuzz | grep -c 'Test *#' || true)
ctest --preset ci -L fuzz -j "$((fuzz_targets > 0 ? fuzz_targets : 1))"

# The tests that need no display, again under ThreadSanitizer: a second build without Qt (the desktop and
# app tests are not in it), with races inside GLib, libsecret, libdbus and Qt suppressed (tests/tsan.supp).
# A test that cannot run under it carries the CTest label "no-tsan".
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j 4
