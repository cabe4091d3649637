// The process-wide configuration record `C`: filled once at start-up by MustLoad from one JSON, YAML
// or TOML file plus environment overrides, read-only afterwards (safe to read from any thread
// without locking once MustLoad has returned).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/config/loader.h"
#include "service/config/settings.h"
#include "service/errors/error.h"

namespace rowlark::service::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  config::Log Log;
  config::Mongo Mongo;
  config::Influx Influx;
  config::Redis Redis;
  config::HTTP HTTP;
  config::Root Root;
  config::CORS CORS;
  config::GZIP GZIP;
  config::RateLimiter RateLimiter;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::JWTAuth JWTAuth;
  config::API API;
  config::APIServices APIServices;
  config::Zeebe Zeebe;
  config::Script Script;
  config::Ops Ops;

  bool IsDebugMode() const { return RunMode == "debug"; }
};

template <typename V>
void VisitFields(V&& v, Config& c) {
  v("RunMode", c.RunMode); v("PrintConfig", c.PrintConfig); v("Swagger", c.Swagger);
  v("FileServer", c.FileServer); v("SVG", c.SVG); v("Log", c.Log); v("Mongo", c.Mongo);
  v("Influx", c.Influx); v("Redis", c.Redis); v("HTTP", c.HTTP); v("Root", c.Root);
  v("CORS", c.CORS); v("GZIP", c.GZIP); v("RateLimiter", c.RateLimiter); v("MQ", c.MQ);
  v("MQTT", c.MQTT); v("RabbitMQ", c.RabbitMQ); v("JWTAuth", c.JWTAuth); v("API", c.API);
  v("APIServices", c.APIServices); v("Zeebe", c.Zeebe); v("Script", c.Script);
  v("Ops", c.Ops);
}

// The loaded configuration.
extern Config C;

// Loads the first path into C the first time it is called; later calls do nothing and succeed.
// A failure is the fatal line for the caller to write before it ends the process with status 1:
// "Fatal error config file: ..." or "unable to decode into struct: ...". The overrides come from
// the environment and from the service's credential (ReadCredentialOverrides), whose values take
// precedence; a credential that cannot be read or parsed is a failure to read the configuration.
// `unused`, when given, receives the names of credential overrides the file has no key for.
[[nodiscard]] service::errors::Status MustLoad(std::string_view path,
                                               std::vector<std::string>* unused = nullptr);

// Writes C as indented JSON to standard output when PrintConfig is set (secrets masked).
void PrintWithJSON();

// --- the steps of MustLoad, exposed for tests ---

// Reads, parses, applies the overrides (the credential's and the environment's) and decodes one
// file into a fresh Config. `unused`, when given, receives the credential's names that replaced
// nothing.
[[nodiscard]] std::expected<Config, LoadError> Load(std::string_view path,
                                                    std::vector<std::string>* unused = nullptr);
// The JSON text PrintWithJSON writes (without the final line feed).
[[nodiscard]] service::errors::Result<std::string> ToPrintableJSON(const Config& c);

}  // namespace rowlark::service::config
