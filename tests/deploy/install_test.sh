#!/usr/bin/env bash
# The package installed by apt into a fresh Debian 12 root (with systemd, as on a host): the
# programs run there, the service user and the files exist as the unit expects, the unit verifies,
# and rowlark started the way the unit starts it reaches the test servers with the secrets of the
# root-only environment file (names with dots, REDIS.PASSWORD), serves /healthz and stops cleanly.
source "$(dirname "$0")/lib.sh"
deb=$(package_path)
version=$(dpkg-deb -f "$deb" Version)
R=$OUT/install-root
ROOT_PACKAGES=systemd "$ROOT/packaging/debian-root" install "$R" "$deb" || die "the package did not install"
in_root() { chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

check_eq "apt installed the package" "install ok installed $version" \
  "$(in_root dpkg-query -W -f='${Status} ${Version}' rowlark)"
check_eq "rowlark --version" "rowlark version v$version" "$(in_root rowlark --version)"
for bin in rowlark rowlark-preview; do
  check_eq "every library of $bin resolves in the root" "" "$(in_root ldd /usr/bin/$bin | grep 'not found')"
done

cp "$ROOT/examples/jobs.json" "$ROOT/examples/worksheet-orders.json" "$R/tmp/"
preview=$(in_root rowlark-preview --offline --worksheet /tmp/worksheet-orders.json --job /tmp/jobs.json \
            --now "2024-03-13 14:25:36" --tz Asia/Shanghai)
check_eq "rowlark-preview --offline on the example job says it would complete" 0 "$?"
check "the preview's query has the time phrase as a range" grep -qF \
  '"orderTime":{"$gte":"2024-03-13 00:00:00","$lt":"2024-03-14 00:00:00"}' <<<"$preview"

user=$(in_root getent passwd rowlark)
check "the service user exists" test -n "$user"
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
check "it is a system user ($uid)" test "${uid:-0}" -gt 0 -a "${uid:-1000}" -lt 1000
check_eq "its group is rowlark" "rowlark" "$(in_root getent group "$gid" | cut -d: -f1)"
check_eq "it cannot log in" "/usr/sbin/nologin" "$shell"
check_eq "the secrets file is root's alone" "600 root root" "$(stat -c '%a %U %G' "$R/etc/rowlark/rowlark.env")"
check "the configuration is a conffile" grep -q '/etc/rowlark/config.yaml' \
  <<<"$(in_root dpkg-query -W -f='${Conffiles}' rowlark)"
check "the unit is enabled for boot" test -L "$R/etc/systemd/system/multi-user.target.wants/rowlark.service"
verify=$(in_root systemd-analyze verify --man=no /lib/systemd/system/rowlark.service 2>&1)
check_eq "systemd-analyze verify finds nothing to say about the unit" "0:" "$?:$verify"
unit_exec=$(sed -n 's/^ExecStart=//p' "$R/lib/systemd/system/rowlark.service")

# rowlark as the unit starts it: the unit's command line, as the unit's user, the secrets file
# handed over as the credential "rowlark.env", which rowlark reads itself. Addresses and passwords
# all come from that file; the configuration stays the shipped one. The file is written as an
# editor may save it: a byte order mark before its first line (the Redis password), quotes.
source "$BUILD/test-servers/env" 2>/dev/null || die "no test servers: start them (scripts/test-servers start)"
redis_password=${ROWLARK_REDIS_PASSWORD:?} mqtt_user=${ROWLARK_MQTT_USER:?} mqtt_password=${ROWLARK_MQTT_PASSWORD:?}
ops_port=$(free_port)
cred=$R/run/credentials/rowlark.service
# run_service REDIS_PASSWORD: starts it in the background; its pid in $service_pid.
run_service() {
  mkdir -p "$cred"
  printf '\xEF\xBB\xBFREDIS.PASSWORD=%s\n' "$1" > "$cred/rowlark.env"
  cat >> "$cred/rowlark.env" <<ENV
# written as an operator would
MONGO.ADDR="$ROWLARK_MONGO_URI"
REDIS.ADDRS=$ROWLARK_REDIS_AUTH_ADDR
MQTT.HOST=127.0.0.1
MQTT.PORT=$ROWLARK_MQTT_AUTH_PORT
MQTT.USERNAME="$mqtt_user"
MQTT.PASSWORD=$mqtt_password
ZEEBE.GATEWAYADDRESS=127.0.0.1:$(free_port)
OPS.ADDR=127.0.0.1:$ops_port
ENV
  chown "$uid:$gid" "$cred" "$cred/rowlark.env"; chmod 0500 "$cred"; chmod 0400 "$cred/rowlark.env"
  # shellcheck disable=SC2086
  chroot --userspec="$uid:$gid" "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    CREDENTIALS_DIRECTORY=/run/credentials/rowlark.service $unit_exec > "$OUT/service.log" 2>&1 &
  service_pid=$!
}

run_service "$redis_password"
if check "with the secrets from the environment file, /healthz answers" wait_http "http://127.0.0.1:$ops_port/healthz" 30; then
  check "it runs as the service user" test "$(stat -c %u "/proc/$service_pid")" = "$uid"
fi
kill -TERM "$service_pid" 2>/dev/null
if check "SIGTERM stops it within TimeoutStopSec (15 s)" wait_exit "$service_pid" 15; then
  check_eq "it exits with status 0" 0 "$exit_status"
  check "its last line is the closing one" grep -q '服务退出' "$OUT/service.log"
else
  kill -KILL "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null
fi
check "no secret reaches the log" bash -c "! grep -qF -- '$redis_password' '$OUT/service.log' && ! grep -qF -- '$mqtt_password' '$OUT/service.log'"

# The same start with a wrong Redis password must not come up: the passing case above is the
# file's doing, not the servers'.
run_service "not-$redis_password"
if check "with a wrong REDIS.PASSWORD it ends by itself" wait_exit "$service_pid" 30; then
  check "and never served" bash -c "! curl -fsS -m 1 http://127.0.0.1:$ops_port/healthz >/dev/null 2>&1"
else
  kill -KILL "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null
  fail "it kept running with a wrong password"
fi
# A line rowlark cannot read stops the start with its number, never its text (a secret).
mkdir -p "$cred"
printf 'REDIS.PASSWORD=%s\nMQTT.PASSWORD %s\n' "$redis_password" "$mqtt_password" > "$cred/rowlark.env"
chown -R "$uid:$gid" "$cred"
# shellcheck disable=SC2086
helper_out=$(chroot --userspec="$uid:$gid" "$R" /usr/bin/env -i PATH=/usr/bin:/bin \
               CREDENTIALS_DIRECTORY=/run/credentials/rowlark.service $unit_exec 2>&1)
check "a malformed secrets file stops the start" test $? -ne 0
check "naming the line" grep -q 'line 2: not NAME=VALUE' <<<"$helper_out"
check "without the secret" bash -c "! grep -qF -- '$mqtt_password' <<<\"\$1\"" _ "$helper_out"
rm -rf "$cred"

# Purging takes the package's files, the secrets file included, and leaves the user.
in_root dpkg --purge rowlark > "$OUT/purge.log" 2>&1
check_eq "dpkg --purge removes the package" 0 "$?"
check "the purge removes /etc/rowlark" test ! -e "$R/etc/rowlark"
check "and the unit's boot link" test ! -e "$R/etc/systemd/system/multi-user.target.wants/rowlark.service"

[ "$failed" -gt 0 ] || rm -rf "$R"   # a failed run keeps the root to look into
finish
