/*
 * Implements the REST client's plain values: header name order, URL text, body bytes, and the
 * configuration that picks a host for each service. Config::From copies the settings over built-in
 * service hosts and fills gaps through WithDefaults; HostOf then reads the result. The service
 * lists are expanded from one macro, so the overrides, names and host cases stay in step.
 */
#include "service/api/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "service/api/encode.h"

namespace rowlark::service::api {

// Compares without regard to ASCII case: "Content-Type" and "content-type" are neither less than
// the other, so an ordered map treats them as one key. A prefix sorts before the longer name.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i])));
    unsigned char cb = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// A raw path is taken as already escaped, so it is not escaped again.
std::string URL::EscapedPath() const { return RawPath.empty() ? EscapePath(Path) : RawPath; }

std::string URL::String() const {
  std::string out;
  // The slash is added here, so the path comes without one: host "h" and path "v1/x" give "h/v1/x"
  // after the scheme.
  out.append(Scheme).append("://").append(Host).push_back('/');
  out.append(EscapedPath());
  if (!RawQuery.empty()) out.append("?").append(RawQuery);
  return out;
}

Result<std::string> AnyJSON::Marshal() const {
  return std::visit([](const auto& v) { return json::Marshal(v); }, v_);
}

namespace {

// Text and bytes held in a JSON value go out unchanged, null means no body, the rest is JSON.
template <typename J>
Result<std::optional<std::string>> JsonBodyBytes(const J& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.template get<std::string>());
  if (v.is_binary()) {
    const auto& bin = v.get_binary();
    return std::optional<std::string>(std::string(bin.begin(), bin.end()));
  }
  auto text = json::Marshal(v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// No value means no body, while an empty text is a body of zero bytes.
Result<std::optional<std::string>> Body::Bytes() const {
  if (std::holds_alternative<std::monostate>(v_)) return std::optional<std::string>();
  if (const auto* raw = std::get_if<std::string>(&v_)) return std::optional<std::string>(*raw);
  return std::visit([](const auto& j) { return JsonBodyBytes(j); }, std::get<AnyJSON>(v_).value());
}

json::Value ListOf(Decoded reply) {
  // Only a missing or null reply becomes an empty list; other kinds pass through unchanged.
  if (!reply || reply->is_null()) return json::Value::array();
  return std::move(*reply);
}

Config Config::From(const config::API& api, const config::APIServices& services) {
  Config c;
  c.Schema = api.Schema;
  c.Host = api.Host;
  c.Timeout = api.Timeout;
  c.MaxReplyBytes = api.MaxReplyBytes;
// An empty setting leaves the default host in place.
#define ROWLARK_API_SERVICE_FROM(Name, Default) \
  if (!services.Name.empty()) c.Name##Host = services.Name;
  ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_FROM)
#undef ROWLARK_API_SERVICE_FROM
  return c.WithDefaults();
}

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.Schema.empty()) c.Schema = "http";
  if (c.Timeout == 0) c.Timeout = 60;
  return c;
}

std::vector<std::string> ServiceSegments() {
  std::vector<std::string> names;
#define ROWLARK_API_SERVICE_NAME(Name, Default) names.emplace_back(#Name);
  ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_NAME)
#undef ROWLARK_API_SERVICE_NAME
  for (auto& name : names) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return names;
}

const std::string& Config::HostOf(Service s) const {
  // A common host, when set, overrides the hosts of the single services.
  if (!Host.empty()) return Host;
  switch (s) {
#define ROWLARK_API_SERVICE_CASE(Name, Default) \
  case Service::k##Name:                        \
    return Name##Host;
    ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_CASE)
#undef ROWLARK_API_SERVICE_CASE
  }
  return CoreHost;
}

}  // namespace rowlark::service::api
