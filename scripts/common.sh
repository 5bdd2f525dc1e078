# Shared by scripts/test, scripts/demo and scripts/fuzz: installs what the build
# needs on a Debian machine (only what is missing) and builds a preset.

VORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# clang's sanitizer runtimes (libclang-rt-14-dev) serve the clang preset. The
# detection tests write office documents with zip and run the workloads a
# detector must leave alone: a build (make), git, rsync, sqlite3 and unzip.
VORN_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev nlohmann-json3-dev libsqlite3-dev e2fsprogs mount
               libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
               zip unzip make git rsync sqlite3)
# The windows preset: the mingw-w64 cross compiler (posix threads), its
# binutils (objdump reads the DLLs' tables), Wine to run the tests, and the
# GoogleTest sources to build for Windows.
VORN_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest)

# What scripts/bench needs on top: the report is written by Python, the plots
# drawn by gnuplot, the system calls of a load counted by strace.
VORN_BENCH_PACKAGES=(python3 gnuplot-nox strace)

# Only for the fuzz preset (clang's libFuzzer and sanitizer runtimes).
VORN_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# vorn_install_packages [PACKAGE...]: installs those missing of the packages
# named, by default of VORN_PACKAGES.
vorn_install_packages() {
  local wanted=("$@")
  if [ ${#wanted[@]} -eq 0 ]; then
    wanted=("${VORN_PACKAGES[@]}")
  fi
  local missing=()
  local package
  for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# vorn_build PRESET [TARGET...]: configures the preset and builds it, or only
# the targets named.
vorn_build() {
  local preset=$1
  shift
  local targets=()
  if [ $# -gt 0 ]; then
    targets=(--target "$@")
  fi
  (cd "$VORN_ROOT" && cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" "${targets[@]}")
}

# vorn_fuzz SECONDS [NAME...]: builds the fuzz preset and runs each fuzzer (by
# default all of them) for SECONDS, starting from its corpus in fuzz/corpus;
# what a run finds new is kept in build-fuzz/corpus, outside the tree. Fails at
# the first finding, which libFuzzer leaves as build-fuzz/findings/<name>-*.
vorn_fuzz() {
  local seconds=$1
  shift
  local names=("$@")
  if [ ${#names[@]} -eq 0 ]; then
    names=(container_reader automaton exclusions event_record)
  fi
  vorn_install_packages "${VORN_FUZZ_PACKAGES[@]}"
  vorn_build fuzz
  local name
  for name in "${names[@]}"; do
    local work="$VORN_ROOT/build-fuzz/corpus/$name"
    local findings="$VORN_ROOT/build-fuzz/findings"
    mkdir -p "$work" "$findings"
    echo "-- fuzzing $name for ${seconds}s"
    local status=0
    "$VORN_ROOT/build-fuzz/bin/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" "$work" "$VORN_ROOT/fuzz/corpus/$name" \
      >"$findings/$name.log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done|SUMMARY)' \
      "$findings/$name.log" || true
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$findings/$name.log" >&2
      echo "fuzzer $name found a fault; the input is in $findings" >&2
      return 1
    fi
  done
}

# vorn_test_windows [CTEST-ARGUMENT...]: installs the cross compiler and Wine
# when missing, builds the windows preset (its tests and what they run; no
# benchmarks) and runs its tests under Wine, all programs against one
# wineserver, which is ended afterwards.
vorn_test_windows() {
  echo "== windows: cross-built with mingw-w64, tests under Wine =="
  vorn_install_packages "${VORN_WINDOWS_PACKAGES[@]}"
  vorn_build windows
  local status=0
  (cd "$VORN_ROOT" && ctest --preset windows "$@") || status=$?
  local server
  for server in wineserver64 wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    if command -v "$server" >/dev/null 2>&1; then
      WINEPREFIX="$VORN_ROOT/build-windows/wine-prefix" "$server" -k 2>/dev/null || true
      break
    fi
  done
  return "$status"
}
