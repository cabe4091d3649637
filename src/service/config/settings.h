// The settings records of the service library, one per component, filled once at start from the
// configuration file and read-only afterwards. Field names are the file's keys (matched without
// regard to case). Each record lists its fields, in declared order, in its VisitFields overload;
// the loader, the environment overrides and the printer all walk that one list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace rowlark::service::config {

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

// Where each REST service is reached when API.Host is empty; an empty entry keeps the client's
// built-in default address for that service.
struct APIServices {
  std::string Core;
  std::string Table;
  std::string Event;
  std::string Driver;
  std::string Warning;
  std::string Gateway;
  std::string Flow;
  std::string Spm;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // Milliseconds before a job failed for a transient cause (a peer down or too slow) is handed
  // out again; 0: at once. Failures caused by the job itself never wait.
  int64_t RetryBackOff = 10000;
  // Milliseconds a job may take from start to its answer (0 or less: 60000).
  int64_t JobDeadline = 60000;
};

// Bounds of the embedded ECMAScript engine and where `require` may load modules from.
// Zero values mean the defaults: 2000 ms per evaluation, 256 MB heap per isolate, no modules.
struct Script {
  int64_t Timeout = 0;    // milliseconds per evaluation
  int64_t HeapLimit = 0;  // megabytes per isolate
  std::string ModuleDir;
};

// The operators' endpoint and the stop's drain. An empty Addr: no endpoint.
struct Ops {
  std::string Addr;                     // host:port serving /healthz, /readyz and /metrics
  std::optional<int64_t> DrainTimeout;  // seconds; absent: 10, 0: no drain, at most 60
};

// Field lists. `v(name, field)` is called once per field, in declared order.
template <typename V> void VisitFields(V&& v, Log& s) {
  v("Level", s.Level); v("Format", s.Format); v("Output", s.Output); v("OutputFile", s.OutputFile);
  v("EnableHook", s.EnableHook); v("HookLevels", s.HookLevels); v("Hook", s.Hook.value);
  v("HookMaxThread", s.HookMaxThread); v("HookMaxBuffer", s.HookMaxBuffer);
  v("MaxLineBytes", s.MaxLineBytes);
}
template <typename V> void VisitFields(V&& v, Mongo& s) {
  v("Addr", s.Addr); v("DBName", s.DBName); v("PoolSize", s.PoolSize);
  v("HeartbeatInterval", s.HeartbeatInterval); v("MaxConnIdleTime", s.MaxConnIdleTime);
}
template <typename V> void VisitFields(V&& v, Influx& s) {
  v("Protocol", s.Protocol); v("Addr", s.Addr); v("Username", s.Username);
  v("Password", s.Password); v("Timeout", s.Timeout);
}
template <typename V> void VisitFields(V&& v, Redis& s) {
  v("Type", s.Type); v("Addrs", s.Addrs); v("Password", s.Password); v("PoolSize", s.PoolSize);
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
  v("Host", s.Host); v("Port", s.Port); v("Username", s.Username); v("Password", s.Password);
}
template <typename V> void VisitFields(V&& v, RabbitMQ& s) {
  v("Host", s.Host); v("Port", s.Port); v("Username", s.Username); v("Password", s.Password);
  v("VHost", s.VHost); v("Exchange", s.Exchange); v("Queue", s.Queue);
}
template <typename V> void VisitFields(V&& v, JWTAuth& s) {
  v("Enable", s.Enable); v("SigningMethod", s.SigningMethod); v("SigningKey", s.SigningKey);
  v("Expired", s.Expired); v("Store", s.Store); v("FilePath", s.FilePath); v("RedisDB", s.RedisDB);
  v("RedisPrefix", s.RedisPrefix);
}
template <typename V> void VisitFields(V&& v, API& s) {
  v("Schema", s.Schema); v("Host", s.Host); v("Timeout", s.Timeout);
  v("MaxReplyBytes", s.MaxReplyBytes);
}
template <typename V> void VisitFields(V&& v, APIServices& s) {
  v("Core", s.Core); v("Table", s.Table); v("Event", s.Event); v("Driver", s.Driver);
  v("Warning", s.Warning); v("Gateway", s.Gateway); v("Flow", s.Flow); v("Spm", s.Spm);
}
template <typename V> void VisitFields(V&& v, Zeebe& s) {
  v("GatewayAddress", s.GatewayAddress); v("UsePlaintextConnection", s.UsePlaintextConnection);
  v("RetryBackOff", s.RetryBackOff);
  v("JobDeadline", s.JobDeadline);
}
template <typename V> void VisitFields(V&& v, Script& s) {
  v("Timeout", s.Timeout); v("HeapLimit", s.HeapLimit); v("ModuleDir", s.ModuleDir);
}
template <typename V> void VisitFields(V&& v, Ops& s) { v("Addr", s.Addr); v("DrainTimeout", s.DrainTimeout); }

}  // namespace rowlark::service::config
