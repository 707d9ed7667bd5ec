#!/usr/bin/env bash
# CI's release tree: every target scripts/run and scripts/bench build, with
# warnings as errors, and then the checks that what a release build links
# holds no test seam. Runs from the checkout's root; the seam checks start a
# home of the test build (build/debug's kel and tools), so that tree comes
# first.
#
#   scripts/lib/release_tree.sh build   every target, and kel_seam_probe
#   scripts/lib/release_tree.sh check   the seam checks on that probe
set -euo pipefail
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
probe=build/release/kel_seam_probe
case "${1:-}" in
  build)
    cmake --preset release -DKEL_WERROR=ON >/dev/null
    cmake --build build/release -j "$jobs"
    cmake --build build/release -j "$jobs" --target kel_seam_probe
    ;;
  check)
    # The probe links every object kel could link, compiled as a release
    # build compiles it: the test seams (the variables read only between
    # KEL_TEST_SEAMS guards) must not be in it, not even as names.
    seams=$(sed -n '/^#if defined(KEL_TEST_SEAMS)/,/^#endif/p' src/base/test_seams.h | grep -o '"KEL_TEST_[A-Z0-9_]*"' | tr -d '"' | sort -u)
    [ -n "$seams" ] || { echo "release_tree: no test seam names found in src/base/test_seams.h" >&2; exit 1; }
    for seam in $seams; do
      if grep -a -q "$seam" "$probe"; then
        echo "release_tree: a release build carries the test seam $seam" >&2
        exit 1
      fi
    done
    # Run with both push seams set to values a test build refuses at start
    # (an endpoint list that is none, an absent anchor file), the release
    # gateway ignores them and starts its credentialed mode.
    scripts/lib/release_seams.sh "$probe"
    # As a home-agent source with the provider seam naming a socket of its
    # own, the release daemon still dials only the account home's provider.
    scripts/lib/release_provider.sh "$probe" build/debug/kel build/debug/tools/home_agent_lifecycle
    ;;
  *)
    echo "usage: scripts/lib/release_tree.sh build|check" >&2
    exit 2
    ;;
esac
