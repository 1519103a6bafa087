#!/usr/bin/env bash
# Builds the Debian package build/corvellan-gateway_<version>_amd64.deb from
# the program in build/ (built first if it is not there): the program in
# /usr/bin, the manual page made from README.md, the README and the
# copyright file. The run-time dependencies are computed from the binary.
# Installing the package starts nothing: `corvellan-gateway install` sets up
# the service, as without the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --package
bash scripts/build.sh corvellan-gateway >/dev/null
version=$(cat build/generated/version.txt)
name=corvellan-gateway
doc=usr/share/doc/$name
deb=build/${name}_${version}_amd64.deb

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$root/$doc"
install -m 0755 build/$name "$root/usr/bin/$name"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$name"

# Dated by the commit, so that the same checkout gives the same package.
date=$(git log -1 --format=%cs 2>/dev/null || date -u +%F)
stamp=$(git log -1 --format=%cD 2>/dev/null || date -u -R)
python3 scripts/readme-to-man.py README.md "$version" "$date" | gzip -9n >"$root/usr/share/man/man1/$name.1.gz"
gzip -9n <README.md >"$root/$doc/README.md.gz"
install -m 0644 scripts/package-copyright "$root/$doc/copyright"
maintainer="corvellan gateway developers <gateway@corvellan.io>"
printf '%s (%s) stable; urgency=medium\n\n  * Built from the source tree.\n\n -- %s  %s\n' \
  "$name" "$version" "$maintainer" "$stamp" | gzip -9n >"$root/$doc/changelog.gz"

# dpkg-shlibdeps reads the source package's name from debian/control.
mkdir "$stage/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "root/usr/bin/$name" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: reach systems in a private network from the corvellan cloud
 The gateway runs inside a private network and lets the corvellan cloud
 service reach named systems there ("targets") without opening any inbound
 port: it dials out to the cloud over WebSocket and relays each tunnel
 request to its target over TCP or TLS.
 .
 Installing the package starts nothing; "corvellan-gateway install" with an
 install token from corvellan sets up and starts the systemd service.
CONTROL
(cd "$root" && find usr -type f -exec md5sum {} + | sort -k2) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

rm -f build/${name}_*_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
