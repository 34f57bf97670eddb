#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: when everything is there it only asks dpkg and exits.
set -euo pipefail

# Each line says what uses it. Libraries the ones named here need (libfmt for spdlog, the
# codecs for libvips) come with them.
PACKAGES=(
  build-essential cmake ninja-build pkg-config            # the build
  clang libclang-rt-14-dev                                # the fuzz preset (libFuzzer)
  clang-format clang-tidy git                             # scripts/lint.sh (tracked files, format, lint)
  qtbase5-dev qtbase5-dev-tools                           # app, processing (moc)
  libcurl4-openssl-dev libidn2-dev                        # net
  libvips-dev libheif-dev libimagequant-dev               # imaging
  libzip-dev libpugixml-dev libexpat1-dev                 # xlsx
  nlohmann-json3-dev libspdlog-dev libcli11-dev           # app record, log, cli
  libgtest-dev                                            # tests
  libssl-dev                                              # net (an extra trusted certificate), tests
  libcpp-httplib-dev zlib1g-dev                           # tests: the loopback HTTP(S) server, gzip
  libxlsxwriter-dev                                       # tests: workbook fixtures
  python3 python3-openpyxl python3-pil                    # tests, bench: read-back and peers
  python3-requests                                        # bench/pass: the peer script's downloads
  libreoffice-calc                                        # tests: LibreOffice reads saved pictures back
  fonts-noto-cjk fonts-noto-color-emoji                   # the window's Chinese text and its ✅
  qttranslations5-l10n                                    # app: Qt's own texts in Chinese
  xvfb x11-utils x11-xserver-utils                        # scripts/screenshots.sh: display, xdpyinfo, xrdb
  curl                                                    # bench/fetch: the peer it is measured against
  chromium                                                # scripts/tutorial-screenshot.sh: the tutorial page as a browser shows it
)

# `install-deps.sh windows`: what make windows and make windows-test use beside the cross-built
# libraries (scripts/build-windows-deps.sh installs the compilers and Wine).
if [ "${1:-}" = windows ]; then
  PACKAGES=(
    zip unzip                                             # the portable folder's zip
    xvfb x11-utils python3-pil qttranslations5-l10n       # windows-test: display, window lookup, screenshot
    fonts-noto-cjk                                        # windows-test: the stand-in for Windows' UI fonts
    fonts-symbola                                         # windows-test: the stand-in for Segoe UI Emoji
  )
fi

# Node runs the tests' independent workbook reader (tests/tools): Debian's when none is there.
if [ "${1:-}" != windows ] && ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

# The reader's npm packages, as the lock file pins them; again only when the lock file changed.
install_test_tools() {
  local tools
  tools="$(cd "$(dirname "$0")/../tests/tools" && pwd)"
  local stamp="$tools/node_modules/.lock-installed"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$tools/package-lock.json"; then
    return 0
  fi
  echo "install-deps: installing the test tools' npm packages (npm ci)" >&2
  (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$tools/package-lock.json" "$stamp"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  [ "${1:-}" = windows ] || install_test_tools
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ "${1:-}" = windows ] || install_test_tools
