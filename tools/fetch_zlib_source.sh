#!/bin/sh
# Fetches Debian's zlib source package into DEST and unpacks its upstream
# tarball there, checked against a SHA-256 kept in the repository.
#
#   fetch_zlib_source.sh DEST VERSION TARBALL SHA256
#
# apt runs with a configuration of its own (sources, lists and cache under
# DEST/apt): the system's apt configuration and state stay untouched.
set -eu
dest=$1 version=$2 tarball=$3 sha256=$4

mkdir -p "$dest/apt/sources.list.d" "$dest/apt/lists/partial" "$dest/apt/cache/archives/partial"
echo "deb-src http://deb.debian.org/debian bookworm main" > "$dest/apt/sources.list"
set -- -o Dir::Etc::SourceList="$dest/apt/sources.list" \
       -o Dir::Etc::SourceParts="$dest/apt/sources.list.d" \
       -o Dir::State::Lists="$dest/apt/lists" \
       -o Dir::Cache="$dest/apt/cache"
# apt drops privileges to _apt for downloads; it cannot write into a build
# tree that root owns.
if [ "$(id -u)" = 0 ]; then set -- "$@" -o APT::Sandbox::User=root; fi

cd "$dest"
if [ ! -f "$tarball" ]; then
    apt-get "$@" -qq update
    apt-get "$@" -qq source --download-only "zlib=$version"
fi
echo "$sha256  $tarball" | sha256sum -c --quiet - || {
    echo "fetch_zlib_source: $tarball does not match the pinned SHA-256" >&2
    rm -f "$tarball"
    exit 1
}
tar xjf "$tarball"
