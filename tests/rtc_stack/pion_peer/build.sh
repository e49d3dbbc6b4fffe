#!/bin/sh
# Builds the pion test peer from the Debian Go packages, offline, into OUT_DIR (with its
# own Go build cache there):  build.sh OUT_DIR
set -eu
src=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
gocode=/usr/share/gocode
gopath=$out/gopath
mkdir -p "$gopath/src/github.com/pion/webrtc" "$gopath/src/quillop"
# Debian installs pion/webrtc v3 without the /v3 its import path carries.
ln -sfn "$gocode/src/github.com/pion/webrtc" "$gopath/src/github.com/pion/webrtc/v3"
ln -sfn "$src" "$gopath/src/quillop/pion_peer"
exec env GOPATH="$gopath:$gocode" GO111MODULE=off GOFLAGS= GOPROXY=off GOENV=off \
  GOCACHE="$out/gocache" go build -o "$out/pion_peer" quillop/pion_peer
