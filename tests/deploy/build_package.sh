#!/usr/bin/env bash
# Builds the package the other deploy tests check, install and put into the image, from the
# programs of this build; its path goes to deploy-test/deb-path.
source "$(dirname "$0")/lib.sh"
rm -f "$OUT/deb-path"
deb=$(ROWLARK_PACKAGE_PREBUILT=1 BUILD_DIR=$BUILD "$ROOT/scripts/package" "$OUT/package") || die "scripts/package failed"
check "scripts/package wrote $deb" test -s "$deb"
echo "$deb" > "$OUT/deb-path"
finish
