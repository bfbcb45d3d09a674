#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-pkg/ of what the package
# holds (not the tests), then cpack.
#   scripts/package.sh        -> build-pkg/zorvcron_<version>_<arch>.deb
# The compiler and linker get Debian's flags (dpkg-buildflags: hardening, and
# -O2 as Debian builds its packages).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
build="$top/build-pkg"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorv_packaged
rm -f "$build"/zorvcron_*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/zorvcron_*.deb
