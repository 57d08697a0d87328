# Shared by the CI stage scripts (sourced, not run). Each stage script sources this,
# calls stage_begin, and leaves through stage_end (set as an EXIT trap), which prints
# the stage's result and wall time.
#
# Environment, all optional:
#   VELMORA_CI_WORK  scratch folder for libraries, logs and builds (default: a fresh
#                    folder under /tmp, kept so that logs can be read afterwards)
#   VELMORA_LIB      a library that already holds the package built from this tree;
#                    stages install into one of their own when it is unset
#   VELMORA_CI_JOBS  parallel compile jobs (default: the number of cores)
set -euo pipefail

CI_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$CI_DIR/.." && pwd)
if [ -z "${VELMORA_CI_WORK:-}" ]; then
  VELMORA_CI_WORK=$(mktemp -d /tmp/velmora-ci.XXXXXX)
fi
export VELMORA_CI_WORK
mkdir -p "$VELMORA_CI_WORK"
export MAKEFLAGS="-j${VELMORA_CI_JOBS:-$(nproc)}"

stage_begin() {
  STAGE_NAME=$1
  STAGE_START=$(date +%s.%N)
  echo "==> [$STAGE_NAME] $2"
  trap stage_end EXIT
}

stage_end() {
  local rc=$?
  local secs
  secs=$(awk -v a="$STAGE_START" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [ "$rc" -eq 0 ]; then
    echo "<== [$STAGE_NAME] PASS in ${secs}s"
  else
    echo "<== [$STAGE_NAME] FAIL (exit $rc) in ${secs}s"
  fi
  exit "$rc"
}

# Echo a command, then run it.
run() {
  echo "+ $*"
  "$@"
}

# Copy the working tree (without git data or compiled objects: R cleans only the top
# of src/, and a stale object in a subfolder would be linked as it is) to $1.
copy_source() {
  rm -rf "$1"
  mkdir -p "$1"
  tar -C "$ROOT" --exclude=./.git --exclude='*.o' --exclude='*.so' \
    --exclude='*.Rcheck' --exclude='*.tar.gz' -cf - . | tar -C "$1" -xf -
}

# install_pkg LIB [R_MAKEVARS_USER file]: build the package from a fresh copy of the
# tree into library LIB. Output goes to LIB.log and is shown on failure.
install_pkg() {
  local lib=$1 makevars=${2:-}
  local src="$lib.src"
  copy_source "$src"
  mkdir -p "$lib"
  echo "+ R CMD INSTALL --no-test-load -l $lib (copy of $ROOT)${makevars:+ with R_MAKEVARS_USER=$makevars}"
  if ! (cd "$VELMORA_CI_WORK" &&
        R_MAKEVARS_USER="${makevars:-/dev/null}" \
          R CMD INSTALL --no-test-load --preclean -l "$lib" "$src") >"$lib.log" 2>&1; then
    cat "$lib.log"
    echo "package install into $lib failed"
    return 1
  fi
}

# Make sure VELMORA_LIB holds an installed package (default build flags).
ensure_lib() {
  if [ -n "${VELMORA_LIB:-}" ] && [ -d "$VELMORA_LIB/velmora" ]; then
    return 0
  fi
  VELMORA_LIB="$VELMORA_CI_WORK/lib"
  install_pkg "$VELMORA_LIB"
  export VELMORA_LIB
}

# Rscript with the package library first on the search path.
rscript() {
  R_LIBS="$VELMORA_LIB" Rscript --vanilla "$@"
}

# Folder of Debian's pthread OpenBLAS (libblas.so.3, liblapack.so.3): the installed
# package, or the copy that .ci/setup unpacked without installing it.
OPENBLAS_CACHE="${VELMORA_CI_CACHE:-/tmp/velmora-ci-cache}/openblas"
openblas_dir() {
  local arch d
  arch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
  for d in "/usr/lib/$arch/openblas-pthread" "$OPENBLAS_CACHE/root/usr/lib/$arch/openblas-pthread"; do
    if [ -e "$d/libblas.so.3" ] && [ -e "$d/liblapack.so.3" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}

# sanitized CMD...: runs CMD with the AddressSanitizer runtime preloaded (for a package
# built with .ci/Makevars.asan), leak checking on, and any report fatal.
ASAN_PATTERN='ERROR: (Address|Leak)Sanitizer|runtime error:'
sanitized() {
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
    ASAN_OPTIONS="detect_leaks=1:exitcode=1" \
    LSAN_OPTIONS="suppressions=$CI_DIR/lsan-suppressions.txt:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$@"
}

# The sanitizer build of the package, made once per work folder.
ensure_asan_lib() {
  ASAN_LIB="$VELMORA_CI_WORK/lib-asan"
  [ -d "$ASAN_LIB/velmora" ] || install_pkg "$ASAN_LIB" "$CI_DIR/Makevars.asan"
}
