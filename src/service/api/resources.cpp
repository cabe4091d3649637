// The resource operations: the endpoint table and the member functions, both generated from the
// one list of endpoints.h, and the one path that turns a row and the call's arguments into a
// generic operation.
#include <fmt/format.h>

#include <cassert>
#include <iterator>
#include <map>

#include "service/api/client.h"
#include "service/api/encode.h"

namespace rowlark::service::api {

// clang-format off
enum class Client::Op : int {
#define ROWLARK_API_OP(Name, Method, Svc, Path, Shape) k##Name,
  ROWLARK_API_RESOURCES(ROWLARK_API_OP)
#undef ROWLARK_API_OP
  kCount,
};
// clang-format on

namespace {

struct Endpoint {
  std::string_view method;
  Service service;
  std::string_view path;  // "%s" marks each value placed into the path, in argument order
};

constexpr Endpoint kEndpoints[] = {
#define ROWLARK_API_ROW(Name, Method, Svc, Path, Shape) {#Method, Service::k##Svc, Path},
    ROWLARK_API_RESOURCES(ROWLARK_API_ROW)
#undef ROWLARK_API_ROW
};

// A text goes into the path as it is; any other value as its JSON text.
Result<std::string> PathText(const PathValue& v) {
  if (v.any == nullptr) return std::string(v.text);
  if (v.any->is_string()) return v.any->get<std::string>();
  return json::Marshal(*v.any);
}

}  // namespace

Result<Request> Client::BuildRequest(Op op, const Args& args) const {
  static_assert(std::size(kEndpoints) == static_cast<size_t>(Op::kCount));
  const Endpoint& ep = kEndpoints[static_cast<int>(op)];
  std::map<std::string, std::string> params;
  if (args.query != nullptr) {
    // The query is written first: an unwritable query fails before any token lookup.
    auto text = args.query->Marshal();
    if (!text) return std::unexpected(text.error());
    if (!args.query_body) params.emplace("query", std::move(*text));
  }
  if (args.archive) params.emplace("archive", *args.archive ? "true" : "false");

  URL url{cfg_.Schema, cfg_.HostOf(ep.service), "", "", EncodeQuery(params)};
  auto arg = args.path.begin();
  for (size_t i = 0; i < ep.path.size(); ++i) {
    if (ep.path.compare(i, 2, "%s") != 0) {
      url.Path.push_back(ep.path[i]);
      url.RawPath.append(EscapePath(ep.path.substr(i, 1)));
      continue;
    }
    assert(arg != args.path.end());
    auto text = PathText(*arg);
    if (!text) return std::unexpected(text.error());
    auto seg = EscapePathValue(*text);
    if (!seg) return std::unexpected(seg.error());
    url.Path.append(*text);
    url.RawPath.append(*seg);
    ++arg;
    ++i;
  }
  assert(arg == args.path.end());
  return Request{std::string(ep.method), std::move(url)};
}

Result<Decoded> Client::Call(const Context& ctx, Op op, Headers& headers, const Args& args) {
  auto request = BuildRequest(op, args);
  if (!request) return std::unexpected(request.error());
  const URL& url = request->Url;
  const std::string& method = request->Method;
  if (method == "GET") return Get(ctx, url, headers);
  if (method == "DELETE") return Delete(ctx, url, headers);
  std::optional<Body> query_body;
  if (args.query_body) query_body.emplace(*args.query);
  static const Body kNoBody;
  const Body& body = query_body ? *query_body : args.data != nullptr ? *args.data : kNoBody;
  if (method == "POST") return Post(ctx, url, headers, body);
  if (method == "PUT") return Put(ctx, url, headers, body);
  return Patch(ctx, url, headers, body);
}

Result<Request> Client::FindExtQueryRequest(std::string_view tableName,
                                            const AnyJSON& query) const {
  return BuildRequest(Op::kFindExtQuery, Args ROWLARK_API_ARGS_TableQuery);
}

#define ROWLARK_API_DEFINE(Name, Method, Svc, Path, Shape)                                         \
  Result<Decoded> Client::Name(const Context& ctx, Headers& headers, ROWLARK_API_PARAMS_##Shape) { \
    return Call(ctx, Op::k##Name, headers, Args ROWLARK_API_ARGS_##Shape);                         \
  }
ROWLARK_API_RESOURCES(ROWLARK_API_DEFINE)
#undef ROWLARK_API_DEFINE

}  // namespace rowlark::service::api
