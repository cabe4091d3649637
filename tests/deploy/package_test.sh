#!/usr/bin/env bash
# The Debian package: built by scripts/package (dpkg-buildpackage, debhelper), named and versioned
# after what rowlark reports, its dependencies taken from the linked libraries and free of the
# build and test toolchain and of any interpreter, no build-tree run path, Debian's hardening in
# the programs, their debug symbols in rowlark-dbgsym, lintian silent even when pedantic, and a
# Type=notify unit with a watchdog that systemd rates "OK" or better.
source "$(dirname "$0")/lib.sh"
deb=$(package_path)

reported=$("$BUILD/rowlark" --version)
version=$(dpkg-deb -f "$deb" Version)
check_eq "the package's version is the one rowlark reports" "rowlark version v$version" "$reported"
check_eq "the file is named after package, version and architecture" \
  "rowlark_${version}_$(dpkg --print-architecture).deb" "$(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Every library rowlark links is one Debian package in the list; V8's among them.
for needed in libnode108 libc6 libstdc++6 libgrpc++1.51 libmongoc-1.0-0 libhiredis0.14 libcurl4 adduser; do
  check "Depends names $needed" grep -qxF "$needed" < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
done
# Nothing of the build or test toolchain.
toolchain=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' |
  grep -E -- '-dev$|^(cmake|gcc|g\+\+|clang|llvm|golang|ccache|nodejs|npm|redis|mosquitto|rabbitmq|googletest|libgtest|libgmock|libbenchmark|python3|patchelf|lintian|mmdebstrap|debhelper)' || true)
check_eq "no build or test tool among the dependencies" "" "$toolchain"
interpreters=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -E '^(perl|perl-base|python|python3|ruby|tcl|lua)' || true)
check_eq "no interpreter among the dependencies" "" "$interpreters"

x=$OUT/package/contents
rm -rf "$x"; dpkg-deb -x "$deb" "$x"; dpkg-deb -e "$deb" "$x/DEBIAN"
for bin in usr/bin/rowlark usr/bin/rowlark-preview; do
  check_eq "$bin carries no run path" "" "$(readelf -d "$x/$bin" | grep -E 'RPATH|RUNPATH')"
  check "$bin is stripped" bash -c "! readelf -S '$x/$bin' | grep -q '\.symtab'"
  # Debian's hardening: bound immediately (relro + now), a position-independent executable, the
  # checked variants of the fortified functions.
  check "$bin is linked with -z now" bash -c "readelf -d '$x/$bin' | grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW'"
  check "$bin is position-independent" bash -c "readelf -h '$x/$bin' | grep -q 'DYN (Position-Independent Executable'"
  check "$bin calls fortified functions" bash -c "readelf --dyn-syms -W '$x/$bin' | grep -q '__[a-z]*_chk'"
done
scripts=$(cd "$x" && find . -path ./DEBIAN -prune -o -type f -print | while read -r f; do
  [ "$(head -c 2 "$f")" = "#!" ] && echo "$f"; done)
check_eq "the package holds no script (nothing needs an interpreter)" "" "$scripts"
check "nothing is installed below /usr/libexec" test ! -e "$x/usr/libexec"
unit=$x/lib/systemd/system/rowlark.service
check "the unit is Type=notify" grep -qx 'Type=notify' "$unit"
check "the unit sets a watchdog" grep -qE '^WatchdogSec=[1-9][0-9]*s?$' "$unit"
check_eq "the unit starts rowlark itself" "/usr/bin/rowlark -c /etc/rowlark/config.yaml" "$(sed -n 's/^ExecStart=//p' "$unit")"
check "the postinst is debhelper's (it enables the unit)" grep -q 'deb-systemd-helper' "$x/DEBIAN/postinst"

dbgsym=$(dirname "$deb")/rowlark-dbgsym_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb
check "a debug-symbol package sits beside it" test -f "$dbgsym"
if [ -f "$dbgsym" ]; then
  for bin in usr/bin/rowlark usr/bin/rowlark-preview; do
    id=$(readelf -n "$x/$bin" | sed -n 's/^ *Build ID: //p')
    check "rowlark-dbgsym holds the debug symbols of $bin" \
      bash -c "dpkg-deb -c '$dbgsym' | grep -q 'usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug'"
  done
fi
for f in etc/rowlark/config.yaml lib/systemd/system/rowlark.service \
         usr/share/rowlark/rowlark.env usr/share/doc/rowlark/copyright usr/share/doc/rowlark/changelog.gz \
         usr/share/man/man1/rowlark.1.gz usr/share/man/man1/rowlark-preview.1.gz; do
  check "the package holds /$f" test -f "$x/$f"
done
check_eq "the configuration is the one conffile" "/etc/rowlark/config.yaml" "$(cat "$x/DEBIAN/conffiles")"
check "the man pages render" bash -c "man -l '$x/usr/share/man/man1/rowlark.1.gz' >/dev/null 2>&1 && man -l '$x/usr/share/man/man1/rowlark-preview.1.gz' >/dev/null 2>&1"

lintian_out=$OUT/package/lintian.txt
changes=${deb%.deb}.changes
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" > "$lintian_out" 2>&1
lintian_status=$?
sed 's/^/lintian: /' "$lintian_out"
check "lintian --pedantic finds nothing in the packages" test "$lintian_status" -eq 0
check_eq "lintian prints no tag" "" "$(grep -E '^[EWIPXO]:' "$lintian_out")"

security=$(systemd-analyze security --offline=true --threshold=30 "$x/lib/systemd/system/rowlark.service" 2>&1)
security_status=$?
echo "$security" | tail -n 1
check "systemd-analyze security rates the unit's exposure at most 3.0" test "$security_status" -eq 0
check "the rating is OK or better" grep -qE 'Overall exposure level for rowlark.service: [0-9.]+ (OK|SAFE)' <<<"$security"

finish
