# The project's MongoDB-protocol test server (tools/mongo-server), bound to 127.0.0.1.
# Sourced by scripts/test-servers.
#
#   mongo-server  $PORT_BASE+20   seeded from $ROWLARK_MONGO_SEED when that names a file
#
# Exports ROWLARK_MONGO_URI for the tests, and ROWLARK_MONGO_SERVER_SCRIPT for tests that start a
# server of their own (node "$ROWLARK_MONGO_SERVER_SCRIPT" --port 0 prints the port it took).

start_mongo() {
  local dir=$RUN_DIR/mongo port=$((PORT_BASE + 20)) script=$ROOT/tools/mongo-server/server.js
  local seed_args=()
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -n "${ROWLARK_MONGO_SEED:-}" ]; then seed_args=(--seed "$ROWLARK_MONGO_SEED"); fi
  ${NODE:-node} "$script" --port "$port" "${seed_args[@]}" > "$dir/server.log" 2>&1 &
  register_pid $! mongo
  wait_port "$port" 20 mongo-server
  export_env ROWLARK_MONGO_URI "mongodb://127.0.0.1:$port/?serverSelectionTimeoutMS=5000"
  export_env ROWLARK_MONGO_SERVER_SCRIPT "$script"
}
