/*
 * Each command is built as an argument list by a free builder function, which refuses empty key,
 * field or pair lists before anything is sent. CommandClient passes the built command through Run,
 * which sends it to the shared Backend and decodes the one reply, while PipelineImpl uses the same
 * builders but queues the commands until Exec. TransactionReplies reduces the raw replies of a
 * MULTI/EXEC exchange to one per command. NewRedisDB chooses the single-server or cluster client,
 * proves it with a PING and pairs it with a cleanup that closes it.
 */
#include "service/stores/redisdb/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "service/logger/logger.h"
#include "service/stores/redisdb/command.h"
#include "service/stores/redisdb/redis_client.h"

namespace rowlark::service::stores::redisdb {

using errors::Code;

namespace {

std::unexpected<Error> NeedArgs(std::string_view command, std::string_view what) {
  return Fail(fmt::format("redis: {} needs at least one {}", command, what),
              Code::kInvalidArgument);
}

// The emptiness check comes first because the name is moved into the command just after it. Of the
// builders here, only this one sets the second member of Command to true; every argument after the
// name is then a key, as in DEL a b.
Result<Command> KeysCommand(std::string name, const Keys& keys) {
  if (keys.empty()) return NeedArgs(name, "key");
  Command c{{std::move(name)}, true};
  c.args.insert(c.args.end(), keys.begin(), keys.end());
  return c;
}

Result<Command> KeyFieldsCommand(std::string name, const std::string& key, const Fields& fields) {
  if (fields.empty()) return NeedArgs(name, "field");
  Command c{{std::move(name), key}};
  c.args.insert(c.args.end(), fields.begin(), fields.end());
  return c;
}

// Flattens the pairs behind the name and key, keeping their order and any repeated field. Two
// pairs give 2 + 2 * 2 = 6 arguments: HSET key f1 v1 f2 v2.
Result<Command> KeyPairsCommand(std::string name, const std::string& key,
                                const FieldValues& values) {
  if (values.empty()) return NeedArgs(name, "field/value pair");
  Command c{{std::move(name), key}};
  c.args.reserve(2 + 2 * values.size());
  for (const auto& [field, value] : values) {
    c.args.push_back(field);
    c.args.push_back(value);
  }
  return c;
}

// PX takes milliseconds, the unit of Expiry, so 1500 ms appends "PX" "1500". Zero or less appends
// nothing, since Redis refuses a PX that is not positive.
void AppendExpiry(Args& args, Expiry expiry) {
  if (expiry.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(expiry.count()));
  }
}

// Runs one command and decodes its reply.
template <typename Decode>
auto Run(Backend& backend, const Context& ctx, Result<Command> command, Decode decode)
    -> decltype(decode(std::declval<const Reply&>())) {
  // A builder's failure ends the call here, so the backend never sees a malformed command. Errors
  // are passed through Fail because the decoder's result type differs from that of the command and
  // the reply.
  if (!command) return Fail(command.error());
  auto reply = backend.Do(ctx, *command);
  if (!reply) return Fail(reply.error());
  return decode(*reply);
}

// Every queueing method hands its builder's result to Queue, so arguments are checked when the
// command is added and Exec only has to send and scan the replies.
class PipelineImpl final : public Pipeline {
 public:
  PipelineImpl(std::shared_ptr<Backend> backend, bool tx) : backend_(std::move(backend)), tx_(tx) {}

  Status Del(const Keys& keys) override { return Queue(DelCommand(keys)); }
  Status Exists(const Keys& keys) override { return Queue(ExistsCommand(keys)); }
  Status Get(const std::string& key) override { return Queue(GetCommand(key)); }
  Status HDel(const std::string& key, const Fields& fields) override {
    return Queue(HDelCommand(key, fields));
  }
  Status HGet(const std::string& key, const std::string& field) override {
    return Queue(HGetCommand(key, field));
  }
  Status HGetAll(const std::string& key) override { return Queue(HGetAllCommand(key)); }
  Status HMGet(const std::string& key, const Fields& fields) override {
    return Queue(HMGetCommand(key, fields));
  }
  Status HMSet(const std::string& key, const FieldValues& values) override {
    return Queue(HMSetCommand(key, values));
  }
  Status HSet(const std::string& key, const FieldValues& values) override {
    return Queue(HSetCommand(key, values));
  }
  Status HSetNX(const std::string& key, const std::string& field,
                const std::string& value) override {
    return Queue(HSetNXCommand(key, field, value));
  }
  Status Set(const std::string& key, const std::string& value, Expiry expiry) override {
    return Queue(SetCommand(key, value, expiry));
  }
  Status SetNX(const std::string& key, const std::string& value, Expiry expiry) override {
    return Queue(SetNXCommand(key, value, expiry));
  }

  size_t Len() const override { return commands_.size(); }
  void Discard() override { commands_.clear(); }

  Result<std::vector<Reply>> Exec(const Context& ctx) override {
    // An empty queue succeeds without contacting the backend, even for a transaction.
    if (commands_.empty()) return std::vector<Reply>{};
    // The queue is emptied before sending, so it stays empty when the send fails: calling Exec
    // again does not repeat the commands, and the caller must queue them anew. The clear() is
    // needed because a moved-from vector has no guaranteed content.
    std::vector<Command> commands = std::move(commands_);
    commands_.clear();
    auto replies = backend_->DoPipeline(ctx, commands, tx_);
    if (!replies) return Fail(replies.error());
    // The first error reply in queue order becomes the error of the whole call and the other
    // replies are dropped. Redis does not roll back, so the remaining commands may still have
    // taken effect.
    for (const Reply& r : *replies) {
      if (r.IsError()) return Fail(ReplyError(r.text));
    }
    return replies;
  }

 private:
  // A command that is refused, by its builder or by the backend's own check, leaves the queue as
  // it was; commands queued earlier stay and would still be sent by Exec.
  Status Queue(Result<Command> command) {
    if (!command) return Fail(command.error());
    if (auto ok = backend_->CheckQueued(*command); !ok) return ok;
    commands_.push_back(std::move(*command));
    return {};
  }

  // Shared with the client that made the pipeline, so the backend object lives at least as long as
  // the pipeline.
  std::shared_ptr<Backend> backend_;
  const bool tx_;
  std::vector<Command> commands_;
};

}  // namespace

Result<Command> DelCommand(const Keys& keys) { return KeysCommand("DEL", keys); }
Result<Command> ExistsCommand(const Keys& keys) { return KeysCommand("EXISTS", keys); }
Result<Command> GetCommand(const std::string& key) { return Command{{"GET", key}}; }
Result<Command> HDelCommand(const std::string& key, const Fields& fields) {
  return KeyFieldsCommand("HDEL", key, fields);
}
Result<Command> HGetCommand(const std::string& key, const std::string& field) {
  return Command{{"HGET", key, field}};
}
Result<Command> HGetAllCommand(const std::string& key) { return Command{{"HGETALL", key}}; }
Result<Command> HMGetCommand(const std::string& key, const Fields& fields) {
  return KeyFieldsCommand("HMGET", key, fields);
}
Result<Command> HMSetCommand(const std::string& key, const FieldValues& values) {
  return KeyPairsCommand("HMSET", key, values);
}
Result<Command> HSetCommand(const std::string& key, const FieldValues& values) {
  return KeyPairsCommand("HSET", key, values);
}
Result<Command> HSetNXCommand(const std::string& key, const std::string& field,
                              const std::string& value) {
  return Command{{"HSETNX", key, field, value}};
}
Result<Command> SetCommand(const std::string& key, const std::string& value, Expiry expiry) {
  Command c{{"SET", key, value}};
  AppendExpiry(c.args, expiry);
  return c;
}
// Without an expiry this is SETNX, which answers 1 or 0; with one it is SET key value PX ms NX,
// which answers OK or nil. The decoder used on the reply therefore has to accept both forms.
// Setting the value and expiry in one command means a key can't be left without its expiry by a
// failure in between.
Result<Command> SetNXCommand(const std::string& key, const std::string& value, Expiry expiry) {
  if (expiry.count() <= 0) return Command{{"SETNX", key, value}};
  Command c{{"SET", key, value}};
  AppendExpiry(c.args, expiry);
  c.args.push_back("NX");
  return c;
}

// Expects the replies to MULTI, to each of the n commands as it was queued, and to EXEC. For n = 2
// that is 4 replies: index 0 for MULTI, 1 and 2 for the commands, 3 for EXEC, whose array holds
// the actual results.
Result<std::vector<Reply>> TransactionReplies(std::vector<Reply> replies, size_t n) {
  if (replies.size() != n + 2) {
    return Fail("redis: unexpected number of transaction replies", Code::kInternal);
  }
  if (replies.front().IsError()) return Fail(ReplyError(replies.front().text));
  Reply& exec = replies.back();
  // When a command is refused while being queued, EXEC only reports that the transaction was
  // aborted. The loop looks for the refusal itself, which names the cause, and falls back to
  // EXEC's text if there is none.
  if (exec.IsError()) {
    for (size_t i = 1; i <= n; ++i) {
      if (replies[i].IsError()) return Fail(ReplyError(replies[i].text));
    }
    return Fail(ReplyError(exec.text));
  }
  // Redis answers EXEC with nil when a watched key changed, meaning that none of the commands ran.
  if (exec.IsNil()) return Fail("redis: transaction failed");
  // An error of a single command that failed while running stays inside the array as its element;
  // it does not fail this function.
  if (exec.kind != Reply::Kind::kArray || exec.elements.size() != n) {
    return Fail("redis: unexpected EXEC reply", Code::kInternal);
  }
  return std::move(exec.elements);
}

Result<int64_t> CommandClient::Del(const Context& ctx, const Keys& keys) {
  return Run(*backend_, ctx, DelCommand(keys), AsInteger);
}
Result<int64_t> CommandClient::Exists(const Context& ctx, const Keys& keys) {
  return Run(*backend_, ctx, ExistsCommand(keys), AsInteger);
}
Result<std::string> CommandClient::Get(const Context& ctx, const std::string& key) {
  return Run(*backend_, ctx, GetCommand(key), AsString);
}
Result<int64_t> CommandClient::HDel(const Context& ctx, const std::string& key,
                                    const Fields& fields) {
  return Run(*backend_, ctx, HDelCommand(key, fields), AsInteger);
}
Result<std::string> CommandClient::HGet(const Context& ctx, const std::string& key,
                                        const std::string& field) {
  return Run(*backend_, ctx, HGetCommand(key, field), AsString);
}
Result<std::map<std::string, std::string>> CommandClient::HGetAll(const Context& ctx,
                                                                  const std::string& key) {
  return Run(*backend_, ctx, HGetAllCommand(key), AsStringMap);
}
Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(const Context& ctx,
                                                                     const std::string& key,
                                                                     const Fields& fields) {
  return Run(*backend_, ctx, HMGetCommand(key, fields), AsOptionalStrings);
}
Result<bool> CommandClient::HMSet(const Context& ctx, const std::string& key,
                                  const FieldValues& values) {
  return Run(*backend_, ctx, HMSetCommand(key, values), AsBool);
}
Result<int64_t> CommandClient::HSet(const Context& ctx, const std::string& key,
                                    const FieldValues& values) {
  return Run(*backend_, ctx, HSetCommand(key, values), AsInteger);
}
Result<bool> CommandClient::HSetNX(const Context& ctx, const std::string& key,
                                   const std::string& field, const std::string& value) {
  return Run(*backend_, ctx, HSetNXCommand(key, field, value), AsBool);
}
// Each call returns a new pipeline with its own empty queue; only the backend is shared.
std::unique_ptr<Pipeline> CommandClient::Pipeline() {
  return std::make_unique<PipelineImpl>(backend_, false);
}
Result<std::string> CommandClient::Set(const Context& ctx, const std::string& key,
                                       const std::string& value, Expiry expiry) {
  return Run(*backend_, ctx, SetCommand(key, value, expiry), AsString);
}
Result<bool> CommandClient::SetNX(const Context& ctx, const std::string& key,
                                  const std::string& value, Expiry expiry) {
  return Run(*backend_, ctx, SetNXCommand(key, value, expiry), AsBool);
}
std::unique_ptr<Pipeline> CommandClient::TxPipeline() {
  return std::make_unique<PipelineImpl>(backend_, true);
}
// Goes straight to the backend instead of through Run, because on a cluster a ping covers every
// master and not just one command's reply.
Result<std::string> CommandClient::Ping(const Context& ctx) { return backend_->Ping(ctx); }
Status CommandClient::Close() { return backend_->Close(); }

Result<Component<std::shared_ptr<Client>>> NewRedisDB(const config::Redis& settings) {
  constexpr std::string_view kPingError = "Redis客户端Ping错误: ";
  // An absent address list is treated like an empty one. The check below also makes addrs.front()
  // valid further down.
  std::vector<std::string> addrs = settings.Addrs.value_or(std::vector<std::string>{});
  if (addrs.empty()) {
    return Fail(Error("redis: no address configured (Redis.Addrs is empty)", Code::kInvalidArgument)
                    .Wrap(kPingError));
  }
  const ConnOptions options = ConnOptions::From(settings);

  // Upper-cases a copy, so "cluster" and "Cluster" both match. The lambda takes unsigned char
  // because std::toupper is undefined for negative char values.
  std::string type = settings.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::shared_ptr<Client> client;
  if (type == "CLUSTER") {
    client = std::make_shared<RedisClusterClient>(std::move(addrs), options);
  } else {
    client = std::make_shared<RedisClient>(addrs.front(), options);
  }
  // On failure no cleanup reaches the caller, so the client is closed here. The result of Close is
  // ignored to keep the ping error as the one reported.
  if (auto pong = client->Ping(Context::Background()); !pong) {
    (void)client->Close();
    return Fail(pong.error().Wrap(kPingError));
  }
  // The lambda holds its own reference, taken before client is moved into the returned component,
  // so the client exists until the cleanup is destroyed as well. Running it after an explicit
  // Close logs an error, since a second Close fails.
  Cleanup cleanup = [client] {
    if (auto closed = client->Close(); !closed) {
      logger::Errorf("redis close error: {}", closed.error().Message());
    }
  };
  return Component<std::shared_ptr<Client>>{std::move(client), std::move(cleanup)};
}

}  // namespace rowlark::service::stores::redisdb
