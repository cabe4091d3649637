#!/usr/bin/env bash
# Builds the package the other deploy tests check, install and put into the image (scripts/package,
# from this source tree); its path goes to deploy-test/deb-path.
source "$(dirname "$0")/lib.sh"
rm -f "$OUT/deb-path"
deb=$(BUILD_DIR=$BUILD "$ROOT/scripts/package" "$OUT/package") || die "scripts/package failed"
check "scripts/package wrote $deb" test -s "$deb"
echo "$deb" > "$OUT/deb-path"
finish
