# Shared by scripts/test and scripts/demo: installs what the build needs on a
# Debian machine (only what is missing) and builds a preset.

VORN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VORN_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev nlohmann-json3-dev e2fsprogs mount
               libgtest-dev libgmock-dev libbenchmark-dev clang)
# What scripts/bench needs on top: the report is written by Python, the plots
# drawn by gnuplot.
VORN_BENCH_PACKAGES=(python3 gnuplot-nox)

# vorn_install_packages [PACKAGE...]: installs the missing ones of the given
# packages, or of VORN_PACKAGES when none are given.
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

# vorn_build PRESET: configures and builds the preset.
vorn_build() {
  local preset=$1
  (cd "$VORN_ROOT" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset")
}
