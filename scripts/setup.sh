# Sourced by the project's commands: installs the Debian packages the build
# needs when some are missing (as root, one apt-get update), then checks that
# the commands the builds and the test runs call are there.
TESSARIL_PACKAGES=(
  build-essential cmake pkg-config googletest libbenchmark-dev
  wine wine64 wine64-tools libwine-dev xvfb xdotool imagemagick twm x11-utils libxfixes3
  gcc-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64
  zlib1g-dev libdeflate-dev libbz2-dev lzma-dev libpopt-dev libcrypto++-dev libexpat1-dev libogg-dev libvorbis-dev libasound2-dev
  libtheora-dev
  gnustep-devel gobjc++
  clang-14 libclang-rt-14-dev
  bsdiff
  libarchive-tools zip zstd
  libpcre3-dev libboost-dev
  libjpeg62-turbo-dev libpng-dev libmng-dev libfreetype-dev fonts-dejavu-core
  liblitehtml-dev libgumbo-dev libfontconfig-dev
  nginx-light python3 aria2
)

# The commands the builds and the test runs call, each with the package that
# puts it on the PATH (and what that package needs to make it work). An
# installed package does not always give the plain name: wine64-tools has only
# winegcc-stable and wineg++-stable, and the plain winegcc, wineg++, wine and
# wineserver are alternatives that the wine package sets up (wine64-tools only
# recommends it, and recommends are not installed here).
TESSARIL_COMMANDS=(
  "cmake cmake" "ctest cmake" "make make" "gcc gcc" "g++ g++"
  "winegcc wine wine64-tools" "wineg++ wine wine64-tools" "wine wine wine64" "wineserver wine"
  "Xvfb xvfb" "xdotool xdotool" "import imagemagick" "twm twm" "xmessage x11-utils" "xwininfo x11-utils" "x86_64-w64-mingw32-gcc gcc-mingw-w64-x86-64-win32" "x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64" "wrc wine wine64-tools" "clang-14 clang-14" "clang++-14 clang-14" "gnustep-config gnustep-make"
  "nginx nginx-light" "python3 python3" "aria2c aria2"
)

tessaril_check_commands() {
  local entry name package needs missing=() packages=()
  for entry in "${TESSARIL_COMMANDS[@]}"; do
    read -r name package needs <<<"$entry"
    command -v "$name" >/dev/null 2>&1 && continue
    missing+=("$name: package $package${needs:+ (with $needs)}")
    packages+=("$package" $needs)
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Commands missing after the package step:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "Install them as root: apt-get install --no-install-recommends $(printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ')" >&2
  return 1
}

tessaril_ensure_packages() {
  local missing=()
  local p
  for p in "${TESSARIL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && { tessaril_check_commands; return; }
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages and not root: install them with apt-get install ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
  tessaril_check_commands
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
  # Windows need a display driver: X11 where DISPLAY names a server, else
  # the null driver, so that tests can create windows without one. With a
  # driver, a crash would wait in winedbg's dialog: crashes show none. The
  # desktop takes the setting when it starts: the server is restarted once.
  if ! wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null </dev/null | grep -q 'x11,null'; then
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11,null /f >/dev/null 2>&1 </dev/null
    wineserver -k >/dev/null 2>&1 </dev/null
    wineserver -w >/dev/null 2>&1 </dev/null
    wineserver -p >/dev/null 2>&1 </dev/null
    wine wineboot -i >/dev/null 2>&1 </dev/null
  fi
}

tessaril_stop_wine() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 </dev/null
  return 0
}
