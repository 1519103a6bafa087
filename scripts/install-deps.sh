#!/usr/bin/env bash
# Installs the Debian packages the build needs, and with --test what the
# tests need too (--package: what scripts/package.sh needs, --bench: what
# the benchmark needs, --windows: what the Windows cross-build and its runs
# under Wine need), the browser tests' npm packages included. Quiet and quick when everything is already present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The program, the local simulator and the demonstration.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libyaml-cpp-dev libfmt-dev
  openssl curl python3
)
case "${1:-}" in
  --test)
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev postgresql socat nftables iproute2 clang-14 libclang-rt-14-dev lld systemd
               chromium dpkg-dev lintian)
    # Any node will do (the machine's may come from elsewhere); without one, Debian's.
    command -v node >/dev/null || packages+=(nodejs npm)
    ;;
  # scripts/package.sh: dpkg-shlibdeps, and lintian to check the package.
  --package) packages+=(dpkg-dev lintian) ;;
  --bench) packages+=(socat stunnel4 strace linux-perf) ;;
  # The posix thread model (std::thread, std::mutex), called by its -posix
  # names so that the machine's alternatives stay as they are; dpkg-dev and
  # xz-utils fetch and unpack the dependencies' source packages, perl runs
  # OpenSSL's Configure, googletest brings /usr/src/googletest. The wine
  # package adds the usual wine and wineserver commands beside wine64.
  --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev xz-utils perl googletest) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

# The browser tests' packages, as the lock file pins them: installed again
# only when node_modules is missing or older than the lock file.
if [ "${1:-}" = "--test" ]; then
  browser=$root/tests/browser
  if [ ! -f "$browser/node_modules/.package-lock.json" ] ||
     [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
    echo "Installing the browser tests' npm packages" >&2
    (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null)
  fi
fi
