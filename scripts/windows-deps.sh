#!/usr/bin/env bash
# Cross-builds the Windows build's libraries, static, with the toolchain in
# cmake/mingw-w64-x86_64.cmake: OpenSSL, yaml-cpp and fmt from Debian's own
# source packages, GoogleTest from /usr/src/googletest; Boost is used as
# Debian installs it (header-only here) through a folder that holds only
# boost/. Each goes into a folder of its own in a cache outside the checkout,
# named by library and Debian version:
#
#   ${XDG_CACHE_HOME:-~/.cache}/corvellan-windows-deps/<name>-<version>/
#
# A folder that is there is used as it is, so every checkout on the machine
# shares it and only a new version is built. Prints the folders as a CMake
# list, for -DGATEWAY_WINDOWS_DEPS; all else goes to standard error.
#
# The sources come through a sources list and apt state of its own in the
# cache: /etc/apt and the machine's package lists stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --windows

cache=${XDG_CACHE_HOME:-$HOME/.cache}/corvellan-windows-deps
mkdir -p "$cache"
# One run at a time: a second one waits, then finds the folders made.
exec 9>"$cache/lock"
flock 9
# What a run that was cut short left behind.
rm -rf "$cache"/tmp.*

say() { echo "windows-deps: $*" >&2; }
mingw=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

# Source packages from the Debian archives the machine already uses.
apt=$cache/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Origin: Debian' 'Target-Of: deb' |
  sort -u | sed 's|^|deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] |' >"$apt/sources.list.new"
if [ -s "$apt/sources.list.new" ]; then
  mv "$apt/sources.list.new" "$apt/sources.list"
elif [ ! -s "$apt/sources.list" ]; then
  say "no Debian archive in the machine's apt sources (run apt-get update first)"
  exit 1
fi
# The machine's hooks would act on its own state, not on this one.
{
  echo '#clear APT::Update::Pre-Invoke;'
  echo '#clear APT::Update::Post-Invoke;'
  echo '#clear APT::Update::Post-Invoke-Success;'
  # apt's download user could not reach root's home.
  if [ "$(id -u)" = 0 ]; then echo 'APT::Sandbox::User "root";'; fi
} >"$apt/apt.conf"
aptopts=(-c "$apt/apt.conf" -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
if ! apt-get "${aptopts[@]}" update -qq </dev/null >/dev/null; then
  # Offline: the lists of the last update still name the versions.
  say "could not update the source lists; using the last ones"
fi

# The Debian version of a source package, as apt-get source would fetch it.
sourceVersion() {
  apt-get "${aptopts[@]}" source --print-uris -qq "$1" </dev/null |
    awk -v pkg="$1" '$2 ~ /\.dsc$/ { v = $2; sub("^" pkg "_", "", v); sub(/\.dsc$/, "", v); print v; exit }'
}

prefixes=()
tmp=""
trap '[ -z "$tmp" ] || rm -rf "$tmp"' EXIT

# Fetches or builds one library: NAME VERSION BUILDER [SOURCE PACKAGE].
# The builder installs into $stage$prefix, configured for $prefix, which is
# renamed into place only when everything is there.
provide() {
  local name=$1 version=$2 builder=$3 package=${4:-}
  if [ -z "$version" ]; then
    say "no version of $name found"
    exit 1
  fi
  prefix=$cache/$name-$version
  prefixes+=("$prefix")
  [ -d "$prefix" ] && return
  tmp=$(mktemp -d "$cache/tmp.XXXXXX")
  stage=$tmp/stage
  log=$tmp/build.log
  local start=$SECONDS
  say "building $name $version"
  if [ -n "$package" ]; then
    (cd "$tmp" && apt-get "${aptopts[@]}" source -qq "$package=$version" </dev/null >>"$log" 2>&1) ||
      { tail -n 20 "$log" >&2; say "could not fetch the source of $name"; exit 1; }
    src=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name "$package-*")
  fi
  # Started apart, so that set -e holds inside (an if would turn it off).
  $builder </dev/null >>"$log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$log" >&2
    say "building $name $version failed"
    exit 1
  fi
  mv -T "$stage$prefix" "$prefix"
  rm -rf "$tmp"
  tmp=""
  say "built $name $version in $((SECONDS - start)) s"
}

# Only the libraries and headers. The program never loads a configuration
# file by itself, and its compiled-in folders (certificates, engines,
# modules) are OpenSSL's own for Windows, which only administrators may
# write, not the cache's path: Windows would read that as C:\root\..., a
# folder any user may make.
buildOpenssl() {
  cd "$src"
  CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib RC=$mingw-windres \
    ./Configure mingw64 no-shared no-tests no-autoload-config --prefix="$prefix" --libdir=lib
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
              ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
              MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" DESTDIR="$stage" install_dev
}

# A CMake project: SOURCE, then its options.
cmakeBuild() {
  local source=$1
  shift
  cmake -S "$source" -B "$tmp/build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$tmp/build" -j "$jobs"
  DESTDIR=$stage cmake --install "$tmp/build"
}
buildYamlCpp() { cmakeBuild "$src" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF; }
buildFmt() { cmakeBuild "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF; }
buildGoogletest() { cmakeBuild /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

# Boost's headers as Debian installs them, without the rest of /usr/include.
linkBoost() {
  mkdir -p "$stage$prefix/include"
  ln -s /usr/include/boost "$stage$prefix/include/boost"
}

debVersion() { dpkg-query -W -f='${Version}' "$1"; }

provide openssl "$(sourceVersion openssl)" buildOpenssl openssl
provide yaml-cpp "$(sourceVersion yaml-cpp)" buildYamlCpp yaml-cpp
provide fmt "$(sourceVersion fmtlib)" buildFmt fmtlib
provide googletest "$(debVersion googletest)" buildGoogletest
provide boost "$(debVersion libboost1.81-dev)" linkBoost

(IFS=';'; echo "${prefixes[*]}")
