#!/usr/bin/env bash
# The image archive of scripts/image: an OCI layout that an OCI tool (umoci) reads and unpacks,
# its configuration (user, entrypoint, exposed port, health check) agreeing with the cluster
# manifests, its root holding the very package built, and the unpacked root running the image's
# process as a container engine would (no engine runs here; chroot stands in for it).
source "$(dirname "$0")/lib.sh"
deb=$(package_path)
version=$(dpkg-deb -f "$deb" Version)
archive=$OUT/image/rowlark-image.tar
BUILD_DIR=$BUILD "$ROOT/scripts/image" "$deb" "$archive" > /dev/null || die "scripts/image failed"
echo "image archive: $(du -h "$archive" | cut -f1) ($(stat -c %s "$archive") bytes)"

L=$OUT/image/layout B=$OUT/image/bundle
rm -rf "$L" "$B"; mkdir -p "$L"
tar -C "$L" -xf "$archive"
# Every blob is what its name says; the layer's diff_id is the digest of its uncompressed form.
bad_blobs=$(cd "$L/blobs/sha256" && for f in *; do [ "$(sha256sum < "$f" | cut -d' ' -f1)" = "$f" ] || echo "$f"; done)
check_eq "every blob matches its digest" "" "$bad_blobs"
config=$(python3 - "$L" <<'PY'
import json, sys, os
layout = sys.argv[1]
blob = lambda d: os.path.join(layout, "blobs", "sha256", d.split(":", 1)[1])
index = json.load(open(os.path.join(layout, "index.json")))
manifest = json.load(open(blob(index["manifests"][0]["digest"])))
legacy = json.load(open(os.path.join(layout, "manifest.json")))[0]
assert legacy["Config"] == "blobs/sha256/" + manifest["config"]["digest"].split(":", 1)[1], "manifest.json names another config"
print(open(blob(manifest["config"]["digest"])).read())
PY
) || die "the layout's index, manifest and manifest.json do not agree"
layer=$(ls -S "$L/blobs/sha256" | head -n 1)
check_eq "the layer's diff_id is its uncompressed digest" \
  "sha256:$(gzip -dc "$L/blobs/sha256/$layer" | sha256sum | cut -d' ' -f1)" \
  "$(jq -r '.rootfs.diff_ids[0]' <<<"$config")"

jq '.config' <<<"$config"
run_as_user=$(sed -n 's/^ *runAsUser: *//p' "$ROOT/deploy/kubernetes/deployment.yaml")
ops_port=$(sed -n 's/^ *containerPort: *//p' "$ROOT/deploy/kubernetes/deployment.yaml")
check_eq "the image runs as the non-root user the Deployment names" "$run_as_user:$run_as_user" "$(jq -r '.config.User' <<<"$config")"
check_eq "its entrypoint is rowlark" '["/usr/bin/rowlark"]' "$(jq -c '.config.Entrypoint' <<<"$config")"
check_eq "its command names the configuration path" '["-c","/etc/rowlark/config.yaml"]' "$(jq -c '.config.Cmd' <<<"$config")"
check_eq "it exposes the Deployment's ops port" "[\"$ops_port/tcp\"]" "$(jq -c '.config.ExposedPorts | keys' <<<"$config")"
check_eq "it has a health check" "CMD" "$(jq -r '.config.Healthcheck.Test[0]' <<<"$config")"
check_eq "it carries the package's version" "$version" "$(jq -r '.config.Labels["org.opencontainers.image.version"]' <<<"$config")"

# The container build file for engines installs the same package and must declare the same.
df=$ROOT/deploy/container/Dockerfile
df_line() { sed -n "s/^$1 //p" "$df"; }
check_eq "Dockerfile: the same user" "$(jq -r '.config.User' <<<"$config")" "$(df_line USER)"
check_eq "Dockerfile: the same entrypoint" "$(jq -c '.config.Entrypoint' <<<"$config")" "$(df_line ENTRYPOINT | jq -c .)"
check_eq "Dockerfile: the same command" "$(jq -c '.config.Cmd' <<<"$config")" "$(df_line CMD | jq -c .)"
check_eq "Dockerfile: the same port" "$(jq -r '.config.ExposedPorts | keys[]' <<<"$config")" "$(df_line EXPOSE)"
check_eq "Dockerfile: the same OPS.ADDR" "$(jq -r '.config.Env[] | select(startswith("OPS.ADDR="))' <<<"$config")" "$(df_line ENV | grep '^OPS.ADDR=')"
check_eq "the image sets the platform users' zone" "TZ=Asia/Shanghai" "$(jq -r '.config.Env[] | select(startswith("TZ="))' <<<"$config")"
check_eq "Dockerfile: the same TZ" "TZ=Asia/Shanghai" "$(df_line ENV | grep '^TZ=')"
check_eq "Dockerfile: the same health check" "$(jq -c '.config.Healthcheck.Test[1:]' <<<"$config")" \
  "$(sed -n 's/^ *CMD \(\[.*\]\)$/\1/p' "$df" | head -n 1 | jq -c .)"
check_eq "Dockerfile: the same health check timing" \
  "$(jq -r '.config.Healthcheck | "\(.Interval / 1e9)s \(.Timeout / 1e9)s \(.StartPeriod / 1e9)s \(.Retries)"' <<<"$config")" \
  "$(sed -n 's/^HEALTHCHECK --interval=\([^ ]*\) --timeout=\([^ ]*\) --start-period=\([^ ]*\) --retries=\([0-9]*\).*/\1 \2 \3 \4/p' "$df")"
check "Dockerfile: the same Debian release" grep -q '^FROM debian:bookworm' "$df"

# An OCI tool reads the layout and makes the runtime bundle an engine would run.
umoci unpack --image "$L:$version" "$B" > "$OUT/image/umoci.log" 2>&1
check "umoci unpacks the image by its version tag" test -x "$B/rootfs/usr/bin/rowlark"
F=$B/rootfs
check_eq "the root holds the package, installed" "install ok installed $version" \
  "$(chroot "$F" dpkg-query -W -f='${Status} ${Version}' rowlark)"
tmp=$OUT/image/deb-control; rm -rf "$tmp"; dpkg-deb -e "$deb" "$tmp"
check "it is the very package built (same files, same checksums)" cmp -s "$tmp/md5sums" "$F/var/lib/dpkg/info/rowlark.md5sums"
check_eq "no installed file differs from the package" "" "$(chroot "$F" dpkg --verify rowlark 2>&1)"
check "the root keeps no package lists or downloads" bash -c "[ -z \"\$(ls -A '$F/var/lib/apt/lists' 2>/dev/null | grep -v '^partial$\|^lock$\|^auxfiles$')\" ] && [ -z \"\$(ls '$F'/var/cache/apt/archives/*.deb 2>/dev/null)\" ]"
check "the root holds the zone it sets" test -f "$F/usr/share/zoneinfo/Asia/Shanghai"
echo "image root: $(du -sh "$F" | cut -f1)"

# The bundle's process (user, command line, environment) with the test servers' addresses as
# environment overrides, as `docker run -e` would pass them.
source "$BUILD/test-servers/env" 2>/dev/null || die "no test servers: start them (scripts/test-servers start)"
port=$(free_port)
mapfile -t env < <(jq -r '.process.env[]' "$B/config.json")
mapfile -t args < <(jq -r '.process.args[]' "$B/config.json")
uid=$(jq -r '.process.user.uid' "$B/config.json") gid=$(jq -r '.process.user.gid' "$B/config.json")
overrides=("MONGO.ADDR=$ROWLARK_MONGO_URI" "REDIS.ADDRS=$ROWLARK_REDIS_ADDR" "MQTT.HOST=127.0.0.1"
           "MQTT.PORT=$ROWLARK_MQTT_PORT" "ZEEBE.GATEWAYADDRESS=127.0.0.1:$(free_port)" "OPS.ADDR=127.0.0.1:$port")
chroot --userspec="$uid:$gid" "$F" /usr/bin/env -i "${env[@]}" "${overrides[@]}" "${args[@]}" > "$OUT/image/run.log" 2>&1 &
pid=$!
mapfile -t health < <(jq -r '.config.Healthcheck.Test[1:][]' <<<"$config")
healthcheck() { chroot --userspec="$uid:$gid" "$F" /usr/bin/env -i "${env[@]}" "${overrides[@]}" "${health[@]}"; }
check "the image's process serves /healthz" wait_http "http://127.0.0.1:$port/healthz" 30
check "the image's health check passes while it serves" healthcheck
kill -TERM "$pid" 2>/dev/null
if check "SIGTERM stops it within DrainTimeout + 5 s" wait_exit "$pid" 15; then
  check_eq "with status 0" 0 "$exit_status"
else
  kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
fi
if healthcheck 2>/dev/null; then fail "the health check still passes once it is gone"; else pass "the health check fails once it is gone"; fi

[ "$failed" -gt 0 ] || rm -rf "$L" "$B"   # a failed run keeps them to look into
finish
