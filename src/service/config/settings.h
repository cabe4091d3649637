// The settings records of the service library, one per component, filled once at start from the
// configuration file and read-only afterwards. Field names are the file's keys (matched without
// regard to case). Each record lists its fields, in declared order, in its VisitFields overload;
// the loader, the environment overrides and the printer all walk that one list. A field whose value
// is secret says so in that list (a third argument, see Secrecy); the printed configuration and the
// loader's error messages mask it from there.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace rowlark::service::config {

// What a setting's value may show of itself in the printed configuration and in an error message.
enum class Secrecy {
  kNone,
  kSecret,       // nothing: a set value is replaced by a mask as a whole
  kURLPassword,  // a connection string: its password is replaced by a mask
};

// Hook kind of the Log record; nothing in this service acts on it.
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;
  LogHook Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
  int64_t MaxLineBytes = 64 * 1024;  // a longer line is cut with a marker (0 or less: no limit)
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
};

struct Redis {
  std::string Type;
  std::optional<std::vector<std::string>> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // Inserted unchanged: the platform's other services build the same address the same way.
  std::string DNS() const {
    return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
  }
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};

// The platform's REST services. Empty Schema means "http", a Timeout of 0 means 60 seconds;
// those defaults are applied by the REST client's options (api::Config::From), not here.
struct API {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;
  int64_t MaxReplyBytes = 64 << 20;  // a larger reply fails the request (0 or less: no limit)
};

// The platform's REST services, one line each and nowhere else: the name (the key under
// APIServices, the REST client's Service::k<Name> and Config::<Name>Host) and the address used
// when neither API.Host nor the service's own entry is set.
// clang-format off
#define ROWLARK_API_SERVICES(X) \
  X(Core,    "core:9000")       \
  X(Table,   "table:9000")      \
  X(Event,   "event:9000")      \
  X(Driver,  "driver:9000")     \
  X(Warning, "warning:9000")    \
  X(Gateway, "gateway:9000")    \
  X(Flow,    "flow:9000")       \
  X(Spm,     "spm:9000")
// clang-format on

// Where each REST service is reached when API.Host is empty; an empty entry keeps the client's
// built-in default address for that service.
struct APIServices {
#define ROWLARK_API_SERVICE_FIELD(Name, Default) std::string Name;
  ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_FIELD)
#undef ROWLARK_API_SERVICE_FIELD
};

struct Zeebe {
  static constexpr int64_t kDefaultRetryBackOff = 10000;
  static constexpr int64_t kDefaultJobDeadline = 60000;

  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // Milliseconds before a job failed for a transient cause (a peer down or too slow) is handed
  // out again; 0: at once. Failures caused by the job itself never wait.
  int64_t RetryBackOff = kDefaultRetryBackOff;
  // Milliseconds a job may take from start to its answer (0 or less: kDefaultJobDeadline).
  int64_t JobDeadline = kDefaultJobDeadline;

  // The job deadline in force.
  std::chrono::milliseconds JobDeadlineInForce() const {
    return std::chrono::milliseconds(JobDeadline > 0 ? JobDeadline : kDefaultJobDeadline);
  }
};

// Bounds of the embedded ECMAScript engine and where `require` may load modules from.
// Zero values mean the defaults: 2000 ms per evaluation, 256 MB heap per isolate, no modules.
// Tiers false: every string runs in a new context, with no long-lived context, no remembered
// outcomes and no native Moment.js chains (absent: true).
struct Script {
  int64_t Timeout = 0;    // milliseconds per evaluation
  int64_t HeapLimit = 0;  // megabytes per isolate
  std::string ModuleDir;
  bool Tiers = true;
};

// The operators' endpoint and the stop's drain. An empty Addr: no endpoint.
struct Ops {
  static constexpr int64_t kDefaultDrainTimeout = 10;

  std::string Addr;  // host:port serving /healthz, /readyz and /metrics
  // Seconds; absent: kDefaultDrainTimeout, 0: no drain, at most the job deadline (DrainTimeout()).
  std::optional<int64_t> DrainTimeout;
};

// How long the stop waits for the jobs being handled: Ops.DrainTimeout (absent: 10 s, 0 or less:
// no drain), never longer than a job may run (the job deadline in force, rounded up to whole
// seconds: 60 s by default), since a job still running past it fails anyway.
inline std::chrono::seconds DrainTimeout(const Ops& ops, const Zeebe& zeebe) {
  const int64_t cap = std::chrono::ceil<std::chrono::seconds>(zeebe.JobDeadlineInForce()).count();
  return std::chrono::seconds(
      std::clamp<int64_t>(ops.DrainTimeout.value_or(Ops::kDefaultDrainTimeout), 0, cap));
}

// Field lists. `v(name, field)` is called once per field, in declared order; a secret field gets
// `v(name, field, secrecy)`, so visitors take a third parameter defaulting to Secrecy::kNone.
template <typename V> void VisitFields(V&& v, Log& s) {
  v("Level", s.Level); v("Format", s.Format); v("Output", s.Output); v("OutputFile", s.OutputFile);
  v("EnableHook", s.EnableHook); v("HookLevels", s.HookLevels); v("Hook", s.Hook.value);
  v("HookMaxThread", s.HookMaxThread); v("HookMaxBuffer", s.HookMaxBuffer);
  v("MaxLineBytes", s.MaxLineBytes);
}
template <typename V> void VisitFields(V&& v, Mongo& s) {
  v("Addr", s.Addr, Secrecy::kURLPassword); v("DBName", s.DBName); v("PoolSize", s.PoolSize);
  v("HeartbeatInterval", s.HeartbeatInterval); v("MaxConnIdleTime", s.MaxConnIdleTime);
}
template <typename V> void VisitFields(V&& v, Influx& s) {
  v("Protocol", s.Protocol); v("Addr", s.Addr); v("Username", s.Username);
  v("Password", s.Password, Secrecy::kSecret); v("Timeout", s.Timeout);
}
template <typename V> void VisitFields(V&& v, Redis& s) {
  v("Type", s.Type); v("Addrs", s.Addrs); v("Password", s.Password, Secrecy::kSecret);
  v("PoolSize", s.PoolSize);
}
template <typename V> void VisitFields(V&& v, HTTP& s) {
  v("Host", s.Host); v("Port", s.Port); v("CertFile", s.CertFile); v("KeyFile", s.KeyFile);
  v("ShutdownTimeout", s.ShutdownTimeout); v("MaxContentLength", s.MaxContentLength);
  v("MaxLoggerLength", s.MaxLoggerLength);
}
template <typename V> void VisitFields(V&& v, Root& s) { v("UserName", s.UserName); }
template <typename V> void VisitFields(V&& v, CORS& s) {
  v("Enable", s.Enable); v("AllowOrigins", s.AllowOrigins); v("AllowMethods", s.AllowMethods);
  v("AllowHeaders", s.AllowHeaders); v("AllowCredentials", s.AllowCredentials); v("MaxAge", s.MaxAge);
}
template <typename V> void VisitFields(V&& v, GZIP& s) {
  v("Enable", s.Enable); v("ExcludedExtentions", s.ExcludedExtentions); v("ExcludedPaths", s.ExcludedPaths);
}
template <typename V> void VisitFields(V&& v, RateLimiter& s) {
  v("Enable", s.Enable); v("Count", s.Count); v("RedisDB", s.RedisDB);
}
template <typename V> void VisitFields(V&& v, MQ& s) { v("MQType", s.MQType); v("TopicPrefix", s.TopicPrefix); }
template <typename V> void VisitFields(V&& v, MQTT& s) {
  v("Host", s.Host); v("Port", s.Port); v("Username", s.Username);
  v("Password", s.Password, Secrecy::kSecret);
}
template <typename V> void VisitFields(V&& v, RabbitMQ& s) {
  v("Host", s.Host); v("Port", s.Port); v("Username", s.Username);
  v("Password", s.Password, Secrecy::kSecret); v("VHost", s.VHost); v("Exchange", s.Exchange);
  v("Queue", s.Queue);
}
template <typename V> void VisitFields(V&& v, JWTAuth& s) {
  v("Enable", s.Enable); v("SigningMethod", s.SigningMethod);
  v("SigningKey", s.SigningKey, Secrecy::kSecret);
  v("Expired", s.Expired); v("Store", s.Store); v("FilePath", s.FilePath); v("RedisDB", s.RedisDB);
  v("RedisPrefix", s.RedisPrefix);
}
template <typename V> void VisitFields(V&& v, API& s) {
  v("Schema", s.Schema); v("Host", s.Host); v("Timeout", s.Timeout);
  v("MaxReplyBytes", s.MaxReplyBytes);
}
template <typename V> void VisitFields(V&& v, APIServices& s) {
#define ROWLARK_API_SERVICE_VISIT(Name, Default) v(#Name, s.Name);
  ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_VISIT)
#undef ROWLARK_API_SERVICE_VISIT
}
template <typename V> void VisitFields(V&& v, Zeebe& s) {
  v("GatewayAddress", s.GatewayAddress); v("UsePlaintextConnection", s.UsePlaintextConnection);
  v("RetryBackOff", s.RetryBackOff);
  v("JobDeadline", s.JobDeadline);
}
template <typename V> void VisitFields(V&& v, Script& s) {
  v("Timeout", s.Timeout); v("HeapLimit", s.HeapLimit); v("ModuleDir", s.ModuleDir); v("Tiers", s.Tiers);
}
template <typename V> void VisitFields(V&& v, Ops& s) { v("Addr", s.Addr); v("DrainTimeout", s.DrainTimeout); }

}  // namespace rowlark::service::config
