# Redis for the integration tests: one server and a cluster of three masters, bound to 127.0.0.1,
# nothing persisted, data under $RUN_DIR. Sourced by scripts/test-servers.
#
#   redis-server  $PORT_BASE+1        single server, no password
#   redis-server  $PORT_BASE+2        single server with a password (AUTH tests)
#   redis-server  $PORT_BASE+11..13   cluster masters (cluster bus on $PORT_BASE+14..16)
#
# Exports ROWLARK_REDIS_ADDR, ROWLARK_REDIS_AUTH_ADDR and ROWLARK_REDIS_PASSWORD,
# ROWLARK_REDIS_CLUSTER_ADDRS (comma-separated seeds), and ROWLARK_REDIS_SERVER_BIN for tests that
# start and kill a server of their own.

ROWLARK_REDIS_TEST_PASSWORD=rowlark-redis-test

# redis_start NAME PORT [redis-server options...]
redis_start() {
  local name=$1 port=$2 dir=$RUN_DIR/redis/$1
  shift 2
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --save "" --appendonly no \
    --daemonize no --logfile "$dir/redis.log" "$@" &
  register_pid $! "redis-$name"
  wait_port "$port" 20 "redis-$name"
}

start_redis() {
  local single=$((PORT_BASE + 1)) auth=$((PORT_BASE + 2)) p i seeds=() ok=0
  rm -rf "$RUN_DIR/redis"
  redis_start single "$single"
  redis_start auth "$auth" --requirepass "$ROWLARK_REDIS_TEST_PASSWORD"
  for i in 1 2 3; do
    p=$((PORT_BASE + 10 + i))
    redis_start "cluster-$i" "$p" --cluster-enabled yes --cluster-port $((PORT_BASE + 13 + i)) \
      --cluster-config-file "$RUN_DIR/redis/cluster-$i/nodes.conf" --cluster-node-timeout 5000
    seeds+=("127.0.0.1:$p")
  done
  redis-cli --cluster create "${seeds[@]}" --cluster-replicas 0 --cluster-yes \
    > "$RUN_DIR/redis/cluster-create.log" 2>&1
  for ((i = 0; i < 300; i++)); do
    ok=1
    for p in $((PORT_BASE + 11)) $((PORT_BASE + 12)) $((PORT_BASE + 13)); do
      redis-cli -p "$p" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || ok=0
    done
    [ $ok = 1 ] && break
    sleep 0.1
  done
  if [ $ok != 1 ]; then
    echo "test-servers: the redis cluster did not reach cluster_state:ok within 30s" >&2
    return 1
  fi
  export_env ROWLARK_REDIS_ADDR "127.0.0.1:$single"
  export_env ROWLARK_REDIS_AUTH_ADDR "127.0.0.1:$auth"
  export_env ROWLARK_REDIS_PASSWORD "$ROWLARK_REDIS_TEST_PASSWORD"
  export_env ROWLARK_REDIS_CLUSTER_ADDRS "$(IFS=,; echo "${seeds[*]}")"
  export_env ROWLARK_REDIS_SERVER_BIN "$(command -v redis-server)"
}
