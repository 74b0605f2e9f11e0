#!/usr/bin/env bash
# Installs the Debian packages that building and testing the project need, then the npm
# packages of the browser tests (tests/browser, from its lock file; no browser is downloaded:
# the tests use the system's chromium). Packages already present are skipped; sudo is used
# when not running as root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  zlib1g-dev libminizip-dev libdeflate-dev libplist-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 zip unzip clang-format clang libclang-rt-14-dev tzdata
  nodejs chromium fonts-noto-color-emoji fonts-wqy-microhei
)
root="$(cd "$(dirname "$0")/.." && pwd)"

# The browser tests' packages, exactly as the lock file names them.
install_browser_test_packages() {
  local dir="$root/tests/browser"
  if [ -x "$dir/node_modules/.bin/playwright" ] &&
    [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  echo "setup: installing the browser tests' npm packages"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
}

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# Debian's nodejs leaves npm to a package of its own; other builds of nodejs carry it.
if dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q 'install ok installed' &&
  ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: apt-get is not available; install these packages by hand: ${missing[*]}" >&2
  exit 1
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "setup: not root and sudo is not available; install these packages as root: ${missing[*]}" >&2
    exit 1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get update -q; then
  echo "setup: apt-get update failed; check the package sources" >&2
  exit 1
fi
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "setup: could not install ${missing[*]}" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
  if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm; then
    echo "setup: could not install npm" >&2
    exit 1
  fi
fi
install_browser_test_packages
