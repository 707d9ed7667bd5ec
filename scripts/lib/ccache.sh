# Compiler cache settings for the build scripts (sourced, not run).
#
# cmake/kel.cmake compiles through ccache when it is installed (scripts/setup
# installs it); its directory is ccache's own (CCACHE_DIR, or ~/.cache/ccache),
# outside the clone, so a machine's second run is warm. A fresh clone lives in
# a new folder each time: unless the user's ccache configuration already says
# otherwise, paths inside this checkout are hashed relative to it and the
# working directory is left out of the hash, so one clone's objects serve the
# next.
if command -v ccache >/dev/null 2>&1; then
  if [ -z "${CCACHE_BASEDIR:-}" ] && [ -z "$(ccache -k base_dir 2>/dev/null)" ]; then
    export CCACHE_BASEDIR=$PWD
    export CCACHE_NOHASHDIR=1
  fi
fi
