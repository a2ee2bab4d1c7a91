#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth xdotool imagemagick locales
  libcli11-dev nlohmann-json3-dev chromium tmux python3 clang-format
  libsqlite3-dev libpqxx-dev libpq-dev pkg-config postgresql postgresql-common
  libboost-dev nodejs curl iproute2 nftables faketime
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The board's page test installs puppeteer-core with npm; Debian ships npm
# apart from nodejs, NodeSource's nodejs holds it.
if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq npm >/dev/null
fi
# The page tests' npm packages, before any test runs: a test must never wait
# on the registry. The versions are pinned by tests/board/package-lock.json; installed again
# only when it changes.
npm_dir=build/npm
if ! cmp -s tests/board/package-lock.json "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules/puppeteer-core" ]; then
  mkdir -p "$npm_dir"
  cp tests/board/package.json tests/board/package-lock.json "$npm_dir/"
  echo "Installing the page tests' npm packages into $npm_dir"
  if ! timeout 600 npm ci --no-audit --no-fund --prefix "$npm_dir" >"$npm_dir/install.log" 2>&1; then
    rm -f "$npm_dir/package-lock.json"
    echo "install-deps: cannot install the page tests' npm packages (tests/board/package.json) from the npm registry:" >&2
    tail -5 "$npm_dir/install.log" >&2
    exit 1
  fi
fi
# A locale with a decimal comma, so the tests can show that nothing depends on it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
