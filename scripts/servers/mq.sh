# Message brokers for the integration tests: a mosquitto (MQTT) and a small RabbitMQ node (AMQP),
# both bound to 127.0.0.1 with their data under $RUN_DIR. Sourced by scripts/test-servers.
#
#   mosquitto  $PORT_BASE+30  anonymous listener
#   mosquitto  $PORT_BASE+31  listener that requires a user and password (wrong-password tests)
#   rabbitmq   $PORT_BASE+40  AMQP; +41 Erlang distribution; +42 a private epmd
#
# The RabbitMQ node has a name, an epmd and a cookie of its own, so copies started with
# different port bases (one per engineer, one per CI job) never meet.

ROWLARK_MQTT_USER=rowlark
ROWLARK_MQTT_PASSWORD=rowlark-mqtt-test
ROWLARK_AMQP_USER=rowlark
ROWLARK_AMQP_PASSWORD=rowlark-amqp-test

start_mq() {
  start_mq_mosquitto
  start_mq_rabbitmq
}

start_mq_mosquitto() {
  local dir=$RUN_DIR/mosquitto port=$((PORT_BASE + 30)) auth_port=$((PORT_BASE + 31))
  rm -rf "$dir"
  mkdir -p "$dir"
  : > "$dir/passwd"
  chmod 600 "$dir/passwd"
  mosquitto_passwd -b "$dir/passwd" "$ROWLARK_MQTT_USER" "$ROWLARK_MQTT_PASSWORD"
  cat > "$dir/mosquitto.conf" <<EOF
per_listener_settings true
persistence false
log_dest file $dir/mosquitto.log
listener $port 127.0.0.1
allow_anonymous true
listener $auth_port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
EOF
  # mosquitto drops root privileges to the "mosquitto" user; the config and the log must stay
  # readable and writable after that.
  if [ "$(id -u)" = 0 ] && id mosquitto >/dev/null 2>&1; then chown -R mosquitto "$dir"; fi
  mosquitto -c "$dir/mosquitto.conf" > "$dir/stdout.log" 2>&1 &
  register_pid $! mosquitto
  wait_port "$port" 20 mosquitto
  wait_port "$auth_port" 20 mosquitto
  export_env ROWLARK_MQTT_HOST 127.0.0.1
  export_env ROWLARK_MQTT_PORT "$port"
  export_env ROWLARK_MQTT_AUTH_PORT "$auth_port"
  export_env ROWLARK_MQTT_USER "$ROWLARK_MQTT_USER"
  export_env ROWLARK_MQTT_PASSWORD "$ROWLARK_MQTT_PASSWORD"
}

# Runs a RabbitMQ tool against our node only.
mq_rabbit_env() {
  ${MQ_EXEC:-} env HOME="$MQ_RABBIT_DIR/home" \
    ERL_EPMD_PORT="$MQ_EPMD_PORT" \
    RABBITMQ_NODENAME="$MQ_RABBIT_NODE" \
    RABBITMQ_CONF_ENV_FILE="$MQ_RABBIT_DIR/rabbitmq-env.conf" \
    RABBITMQ_CONFIG_FILE="$MQ_RABBIT_DIR/rabbitmq.conf" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$MQ_RABBIT_DIR/advanced.config" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$MQ_RABBIT_DIR/enabled_plugins" \
    RABBITMQ_MNESIA_BASE="$MQ_RABBIT_DIR/mnesia" \
    RABBITMQ_LOG_BASE="$MQ_RABBIT_DIR/log" \
    RABBITMQ_PID_FILE="$MQ_RABBIT_DIR/rabbitmq.pid" \
    RABBITMQ_DIST_PORT="$((PORT_BASE + 41))" \
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$((PORT_BASE + 40))" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="+S 1:1 +A 2 +sbwt none +sbwtdcpu none +sbwtdio none" \
    "$@"
}

# The first child of process $1, read from /proc (no procps needed).
mq_child_of() {
  local stat line state ppid
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null < "$stat" || continue
    read -r state ppid _ <<< "${line##*) }"   # after "pid (comm) "
    if [ "$ppid" = "$1" ]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
      return 0
    fi
  done
}

start_mq_rabbitmq() {
  MQ_RABBIT_DIR=$RUN_DIR/rabbitmq
  MQ_EPMD_PORT=$((PORT_BASE + 42))
  MQ_RABBIT_NODE=rowlark$PORT_BASE@localhost
  local port=$((PORT_BASE + 40)) i beam=""
  rm -rf "$MQ_RABBIT_DIR"
  mkdir -p "$MQ_RABBIT_DIR/home" "$MQ_RABBIT_DIR/mnesia" "$MQ_RABBIT_DIR/log"
  : > "$MQ_RABBIT_DIR/rabbitmq-env.conf"
  echo '[].' > "$MQ_RABBIT_DIR/enabled_plugins"
  echo '[].' > "$MQ_RABBIT_DIR/advanced.config"
  # A fresh cookie per run: nodes of other runs cannot talk to this one.
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$MQ_RABBIT_DIR/home/.erlang.cookie"
  chmod 400 "$MQ_RABBIT_DIR/home/.erlang.cookie"
  cat > "$MQ_RABBIT_DIR/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$port
loopback_users = none
vm_memory_high_watermark.absolute = 512MB
disk_free_limit.absolute = 50MB
log.console = false
log.file.level = warning
EOF

  # Our own epmd, so that stopping the tests leaves nothing behind.
  epmd -port "$MQ_EPMD_PORT" -address 127.0.0.1 > "$MQ_RABBIT_DIR/epmd.log" 2>&1 &
  register_pid $! epmd
  wait_port "$MQ_EPMD_PORT" 20 epmd

  MQ_EXEC=exec mq_rabbit_env /usr/lib/rabbitmq/bin/rabbitmq-server > "$MQ_RABBIT_DIR/stdout.log" 2>&1 &
  local wrapper=$!
  # The start script stays as a signal forwarder; its child execs into the Erlang VM. Register the
  # VM first so that it is the one that gets stopped even if the forwarder goes away.
  for ((i = 0; i < 100; i++)); do
    beam=$(mq_child_of "$wrapper")
    [ -n "$beam" ] && break
    sleep 0.1
  done
  if [ -z "$beam" ]; then
    echo "test-servers: rabbitmq-server did not start; see $MQ_RABBIT_DIR/stdout.log" >&2
    return 1
  fi
  register_pid "$beam" rabbitmq
  register_pid "$wrapper" rabbitmq-server

  if ! mq_rabbit_env timeout 120 /usr/lib/rabbitmq/bin/rabbitmqctl --node "$MQ_RABBIT_NODE" wait --timeout 110 \
      "$MQ_RABBIT_DIR/rabbitmq.pid" \
      > "$MQ_RABBIT_DIR/await.log" 2>&1; then
    echo "test-servers: rabbitmq did not start; see $MQ_RABBIT_DIR/await.log and log/" >&2
    return 1
  fi
  mq_rabbit_env /usr/lib/rabbitmq/bin/rabbitmqctl --node "$MQ_RABBIT_NODE" add_user "$ROWLARK_AMQP_USER" "$ROWLARK_AMQP_PASSWORD" >/dev/null
  mq_rabbit_env /usr/lib/rabbitmq/bin/rabbitmqctl --node "$MQ_RABBIT_NODE" set_permissions -p / "$ROWLARK_AMQP_USER" '.*' '.*' '.*' >/dev/null
  wait_port "$port" 20 rabbitmq
  export_env ROWLARK_AMQP_HOST 127.0.0.1
  export_env ROWLARK_AMQP_PORT "$port"
  export_env ROWLARK_AMQP_USER "$ROWLARK_AMQP_USER"
  export_env ROWLARK_AMQP_PASSWORD "$ROWLARK_AMQP_PASSWORD"
}
