# Sourced by the project's commands: installs the Debian packages the build
# needs when some are missing (as root, one apt-get update), nothing else.
TESSARIL_PACKAGES=(
  build-essential cmake pkg-config googletest libbenchmark-dev
  wine64 wine64-tools libwine-dev xvfb
  zlib1g-dev libbz2-dev lzma-dev libpopt-dev libcrypto++-dev libexpat1-dev
  gnustep-devel gobjc++
  clang-14 libclang-rt-14-dev
  bsdiff
)

tessaril_ensure_packages() {
  local missing=()
  local p
  for p in "${TESSARIL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages and not root: install them with apt-get install ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Wine: one prefix per checkout and one persistent server for all Wine runs,
# so that Wine's own services are not started inside a test (they would keep
# the test's output pipes open).
tessaril_start_wine() {
  export WINEPREFIX="$TESSARIL_ROOT/build/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$TESSARIL_ROOT/build"
  wineserver -p >/dev/null 2>&1 </dev/null
  # wineboot returns once the prefix is ready; the server stays up.
  wine wineboot -i >/dev/null 2>&1 </dev/null
}

tessaril_stop_wine() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 </dev/null
  return 0
}
