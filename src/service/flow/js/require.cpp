/*
 * Gives scripts a `require` backed by files on disk. A call runs from Require into Load, which
 * turns the name into a real path, answers from the cache if it can, and otherwise reads and runs
 * the file. A script module gets its own `require` from NewRequire, differing only in the base
 * folder; the root and the cache object are passed along, so modules of one context share what is
 * already loaded. When a V8 call fails, Load just returns, because the exception is already
 * pending in the isolate.
 */
#include "service/flow/js/require.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace rowlark::service::flow::js {
namespace {

v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

void Throw(v8::Isolate* iso, std::string_view msg) { iso->ThrowException(v8::Exception::Error(Str(iso, msg))); }

bool IsRelative(std::string_view name) {
  return name == "." || name == ".." || name.starts_with("./") || name.starts_with("../");
}

// The real path of the module file `name` names, or nothing when there is none inside `root`.
std::optional<std::string> Resolve(const std::string& root, const std::string& base, const std::string& name) {
  // An embedded NUL would end the path early in c_str(), so a file other than the one named could
  // be opened.
  if (root.empty() || name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  // The trailing slash keeps sibling folders out: with root "/m", "/m2/a.js" does not start with
  // "/m/". The comparison is with realpath output, so `root` has to be a resolved path itself.
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  // Joined as text: a path operator would let an absolute name replace the folder.
  const std::string joined = (IsRelative(name) ? base : root) + "/" + name;
  // The order decides which file wins: "./a" tries "a", then "a.js", and so on. A folder "a"
  // passes realpath but is no regular file, so the search goes on and can reach "a/index.js".
  for (const char* suffix : {"", ".js", ".json", "/index.js", "/index.json"}) {
    const std::string candidate = joined + suffix;
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) == nullptr) continue;
    std::string path(real);
    // Tested after realpath has removed ".." and links, so a link inside the folder that points
    // outside it is skipped.
    if (!path.starts_with(prefix)) continue;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// "/m/lib/a.js" gives "/m/lib"; "/a.js" gives "/", not an empty string.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Declared early because NewRequire, Require and Load refer to one another in a circle.
void Require(const v8::FunctionCallbackInfo<v8::Value>& info) noexcept;

// data: [root, base folder, cache]; the cache maps real paths to module objects.
v8::MaybeLocal<v8::Function> NewRequire(v8::Local<v8::Context> ctx, v8::Local<v8::String> root,
                                        v8::Local<v8::String> base, v8::Local<v8::Object> cache) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::Value> parts[] = {root, base, cache};
  // The state travels with the function object, so several contexts can have their own root and
  // cache without any global.
  auto data = v8::Array::New(iso, parts, 3);
  return v8::Function::New(ctx, Require, data, 1);
}

void Load(const v8::FunctionCallbackInfo<v8::Value>& info);

thread_local uint64_t require_calls = 0;

// Called by V8: a failure becomes the script's exception.
void Require(const v8::FunctionCallbackInfo<v8::Value>& info) noexcept {
  // Counted before anything can fail, so a refused call counts too.
  ++require_calls;
  // A C++ exception must not leave this function: it is noexcept, so an escape would end the
  // process.
  try {
    Load(info);
  } catch (const std::exception& e) {
    Throw(info.GetIsolate(), std::string("require: ") + e.what());
  } catch (...) {
    Throw(info.GetIsolate(), "require: failed");
  }
}

void Load(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::HandleScope scope(iso);
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  auto data = info.Data().As<v8::Array>();
  v8::Local<v8::Value> root_v, base_v, cache_v;
  if (!data->Get(ctx, 0).ToLocal(&root_v) || !data->Get(ctx, 1).ToLocal(&base_v) ||
      !data->Get(ctx, 2).ToLocal(&cache_v)) {
    return;
  }
  if (info.Length() < 1 || !info[0]->IsString()) {
    iso->ThrowException(v8::Exception::TypeError(Str(iso, "require: the module name must be a string")));
    return;
  }
  const std::string name = *v8::String::Utf8Value(iso, info[0]);
  const std::string root = *v8::String::Utf8Value(iso, root_v);
  const std::string base = *v8::String::Utf8Value(iso, base_v);
  auto cache = cache_v.As<v8::Object>();

  const auto path = Resolve(root, base, name);
  if (!path) return Throw(iso, "module not found: " + name);
  // Keyed by real path, so "./a", "./a.js" and a link to that file share one module object.
  auto key = Str(iso, *path);
  auto exports_key = Str(iso, "exports");
  v8::Local<v8::Value> cached;
  if (!cache->Get(ctx, key).ToLocal(&cached)) return;
  // The entry is the module object around the exports, so a JSON module whose value is just 3 is
  // found here as well.
  if (cached->IsObject()) {
    // A module still loading (a cycle) hands out its exports so far, as CommonJS does.
    v8::Local<v8::Value> exports;
    if (cached.As<v8::Object>()->Get(ctx, exports_key).ToLocal(&exports)) info.GetReturnValue().Set(exports);
    return;
  }
  const auto text = ReadFile(*path);
  if (!text) return Throw(iso, "module not found: " + name);

  auto module = v8::Object::New(iso);
  if (module->Set(ctx, exports_key, v8::Object::New(iso)).IsNothing()) return;
  // Stored before the code runs: if a.js requires b.js and b.js requires a.js, the inner call
  // finds this entry instead of loading a.js again without end.
  if (cache->Set(ctx, key, module).IsNothing()) return;
  // Takes the entry back when loading fails, so a later `require` starts afresh instead of getting
  // half-filled exports.
  auto forget = [&] { static_cast<void>(cache->Delete(ctx, key).FromMaybe(false)); };

  if (path->ends_with(".json")) {
    v8::Local<v8::Value> parsed;
    if (!v8::JSON::Parse(ctx, Str(iso, *text)).ToLocal(&parsed)) return forget();
    if (module->Set(ctx, exports_key, parsed).IsNothing()) return forget();
    info.GetReturnValue().Set(parsed);
    return;
  }

  // The header shares the file's first line, so line numbers in errors stay right; the newline
  // before "})" keeps a closing `//` comment from swallowing it.
  const std::string wrapped =
      "(function (exports, require, module, __filename, __dirname) {" + *text + "\n})";
  v8::ScriptOrigin origin(iso, key);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> fn;
  if (!v8::Script::Compile(ctx, Str(iso, wrapped), &origin).ToLocal(&script) ||
      !script->Run(ctx).ToLocal(&fn) || !fn->IsFunction()) {
    return forget();
  }
  const std::string dir = DirName(*path);
  v8::Local<v8::Function> child;
  // Inside "/m/lib/a.js", "./b" now starts from "/m/lib", while a plain "b" still starts from the
  // root.
  if (!NewRequire(ctx, root_v.As<v8::String>(), Str(iso, dir), cache).ToLocal(&child)) return forget();
  v8::Local<v8::Value> exports;
  if (!module->Get(ctx, exports_key).ToLocal(&exports)) return forget();
  v8::Local<v8::Value> args[] = {exports, child, module, key, Str(iso, dir)};
  if (fn.As<v8::Function>()->Call(ctx, exports, 5, args).IsEmpty()) return forget();
  // Read again after the call, because the module may have assigned a new object to
  // `module.exports`.
  if (module->Get(ctx, exports_key).ToLocal(&exports)) info.GetReturnValue().Set(exports);
}

}  // namespace

uint64_t RequireCallsOnThisThread() { return require_calls; }

void InstallRequire(v8::Local<v8::Context> context, const std::string& module_dir) {
  v8::Isolate* iso = context->GetIsolate();
  // With a null prototype, a lookup finds only entries that were set, not inherited properties.
  auto cache = v8::Object::New(iso, v8::Null(iso), nullptr, nullptr, 0);
  auto root = Str(iso, module_dir);
  v8::Local<v8::Function> require;
  // The root is also the base here, so "./x" and "x" mean the same file to the top-level script.
  if (!NewRequire(context, root, root, cache).ToLocal(&require)) return;
  static_cast<void>(context->Global()->Set(context, Str(iso, "require"), require).FromMaybe(false));
}

}  // namespace rowlark::service::flow::js
