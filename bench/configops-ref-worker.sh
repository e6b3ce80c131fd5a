#!/bin/sh
# Builds configops_worker.cpp (or another worker of this folder, such as logload_worker.cpp for
# logload_bench) against a reference tree and its Release build, for configops_bench:
#   bench/configops-ref-worker.sh REFERENCE-SOURCE REFERENCE-BUILD OUTPUT [WORKER-SOURCE]
# (REFERENCE-BUILD holds libqzcore.a and generated/ of that tree.)
set -eu
src=$1
build=$2
out=$3
worker=${4:-configops_worker.cpp}
here=$(dirname "$0")
inc=""
for d in "" platform text system crypto framework config; do inc="$inc -I$src/src/$d"; done
lib=/usr/lib/x86_64-linux-gnu
exec g++ -std=c++20 -O3 -DNDEBUG -DFMT_SHARED $inc -I"$build/generated" -isystem /usr/include/libxml2 \
  -isystem /usr/include/libbson-1.0 "$here/$worker" -o "$out" "$build/libqzcore.a" \
  $lib/libicuuc.so $lib/libicui18n.so $lib/libicudata.so $lib/libz.so $lib/libssl.so $lib/libcrypto.so \
  $lib/libodbc.so $lib/libxml2.so $lib/libbson-1.0.so $lib/libfmt.so.9.1.0 $lib/libpcre2-16.so $lib/libzip.so \
  $lib/libpugixml.so.1.13 $lib/libcurl.so $lib/libX11.so $lib/libxcb.so $lib/libjpeg.so $lib/libstemmer.so -ldl -lpthread
