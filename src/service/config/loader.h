// The settings loader: reads one JSON, YAML or TOML file, lets environment variables replace its
// values, and decodes it with lenient conversions into any record that lists its fields in a
// VisitFields overload (settings.h); prints such a record as JSON with its secrets masked.
// Stateless apart from reading the environment; safe to call from any thread that does not change
// the environment meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/config/envfile.h"
#include "service/config/settings.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::config {

enum class LoadErrorKind { kRead, kDecode };
struct LoadError {
  LoadErrorKind kind;
  std::string message;
};

// The parsed file: keys lower-cased, scalars typed as the format says.
using Tree = json::Value;

// Reads the file in the format its name's extension gives (json, yaml, yml, toml).
[[nodiscard]] Result<Tree> ReadTree(std::string_view path);

// Every key present in the tree can be replaced by the variable named after its path in upper
// case ("MONGO.ADDR"); an empty variable does not count.
void ApplyEnvironment(Tree& node, const std::string& prefix);

// The same with a second source of overrides (the service's credential), which takes precedence
// over the environment; its values too count only when not empty. Returns the names of `file`
// that match no key of the tree (they replace nothing).
std::vector<std::string> ApplyOverrides(Tree& node, const EnvValues& file);

// Replaces the password of a connection string such as mongodb://user:pass@host by a mask.
std::string MaskURLPassword(std::string_view url);

// The text of a setting's value as it may be shown (printed or quoted in an error), given what its
// field list declares of it.
std::string Masked(Secrecy secrecy, std::string text);

namespace detail {

std::string Lower(std::string_view s);

// Decodes tree values into record fields; every failure adds one line to `errors`.
class Decoder {
 public:
  explicit Decoder(std::vector<std::string>& errors) : errors_(errors) {}

  void Decode(const std::string& path, const Tree& in, std::string& out);
  void Decode(const std::string& path, const Tree& in, bool& out);
  void Decode(const std::string& path, const Tree& in, std::optional<int64_t>& out);
  // A list: a list of scalars, or one text split at ",", or any other single value as one element.
  void Decode(const std::string& path, const Tree& in,
              std::optional<std::vector<std::string>>& out);

  template <typename I>
  requires std::is_integral_v<I>
  void Decode(const std::string& path, const Tree& in, I& out) {
    __int128 v = 0;
    if (DecodeInteger(path, in, std::is_signed_v<I>, std::numeric_limits<I>::min(),
                      std::numeric_limits<I>::max(), v)) {
      out = static_cast<I>(v);
    }
  }

  template <typename R>
  requires(!std::is_integral_v<R>) void Decode(const std::string& path, const Tree& in, R& out) {
    if (in.is_null()) return;
    if (!in.is_object()) return NotAMap(path, in);
    DecodeRecord(path, in, out);
  }

  template <typename R>
  void DecodeRecord(const std::string& prefix, const Tree& obj, R& out) {
    VisitFields(
        [&](std::string_view name, auto& field, Secrecy secrecy = Secrecy::kNone) {
          std::string key = Lower(name);
          auto it = obj.find(key);
          if (it == obj.end()) return;
          const Secrecy outer = std::exchange(secrecy_, secrecy);
          Decode(prefix.empty() ? key : prefix + "." + key, *it, field);
          secrecy_ = outer;
        },
        out);
  }

 private:
  // False when nothing is to be stored.
  bool DecodeInteger(const std::string& path, const Tree& in, bool is_signed, __int128 min,
                     __int128 max, __int128& out);
  void NotAMap(const std::string& path, const Tree& in);
  void Unconvertible(const std::string& path, std::string_view want, const Tree& in);
  void Overflow(const std::string& path, std::string_view kind, const std::string& text);

  std::vector<std::string>& errors_;
  Secrecy secrecy_ = Secrecy::kNone;  // of the field being decoded, for the values errors quote
};

template <typename T>
concept SettingsRecord = requires(T& t) {
  VisitFields([](std::string_view, auto&, Secrecy = Secrecy::kNone) {}, t);
};

// A record as JSON in declared field order, secrets masked.
class Printer {
 public:
  template <typename R>
  json::Ordered Record(R& r) {
    json::Ordered out = json::Ordered::object();
    VisitFields(
        [&](std::string_view name, auto& field, Secrecy secrecy = Secrecy::kNone) {
          out[std::string(name)] = Field(secrecy, field);
        },
        r);
    return out;
  }

 private:
  json::Ordered Field(Secrecy secrecy, const std::string& v);
  json::Ordered Field(Secrecy, bool v) { return v; }
  template <typename I>
  requires std::is_integral_v<I> json::Ordered Field(Secrecy, I v) { return v; }
  json::Ordered Field(Secrecy, const std::optional<int64_t>& v);
  json::Ordered Field(Secrecy, const std::optional<std::vector<std::string>>& v);
  template <SettingsRecord R>
  json::Ordered Field(Secrecy, R& r) {
    return Record(r);
  }
};

// "N error(s) decoding:" and one line per error.
std::string DecodeErrorsText(const std::vector<std::string>& errors);

}  // namespace detail

// Reads, parses, applies the overrides (`file` over the environment) and decodes one file into a
// fresh record. `unused`, when given, receives the names of `file` that replaced nothing.
template <typename R>
[[nodiscard]] std::expected<R, LoadError> Load(std::string_view path, const EnvValues& file = {},
                                               std::vector<std::string>* unused = nullptr) {
  auto tree = ReadTree(path);
  if (!tree) return std::unexpected(LoadError{LoadErrorKind::kRead, tree.error().Message()});
  auto unmatched = ApplyOverrides(*tree, file);
  if (unused != nullptr) *unused = std::move(unmatched);
  R out;
  std::vector<std::string> errors;
  detail::Decoder(errors).DecodeRecord("", *tree, out);
  if (!errors.empty()) {
    return std::unexpected(LoadError{LoadErrorKind::kDecode, detail::DecodeErrorsText(errors)});
  }
  return out;
}

// The record as indented JSON (one space), secrets masked, without a final line feed.
template <typename R>
[[nodiscard]] Result<std::string> ToPrintableJSON(const R& r) {
  R copy = r;
  return json::MarshalIndent(detail::Printer().Record(copy), "", " ");
}

}  // namespace rowlark::service::config
