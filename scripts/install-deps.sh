#!/usr/bin/env bash
# Installs the Debian packages the build needs, and with --test what the
# tests need too (--bench: what the benchmark needs). Quiet and quick when
# everything is already present.
set -euo pipefail

# The program, the local simulator and the demonstration.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libyaml-cpp-dev libfmt-dev libsystemd-dev
  openssl curl python3
)
case "${1:-}" in
  --test) packages+=(libgtest-dev libgmock-dev libbenchmark-dev postgresql socat nftables iproute2 clang-14 libclang-rt-14-dev systemd) ;;
  --bench) packages+=(socat stunnel4 strace linux-perf) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
