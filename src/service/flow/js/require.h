// The CommonJS-style `require` of an evaluation: loads .js and .json modules from one folder and
// the folders below it, never from anywhere else (every resolved path is checked with realpath), and
// knows no built-in modules. Modules are cached per context. Used only on the evaluating thread.
#pragma once

#include <cstdint>
#include <string>

#include <v8.h>

namespace rowlark::service::flow::js {

// Defines the global `require` of `context`. `module_dir` empty: every call throws "module not found".
void InstallRequire(v8::Local<v8::Context> context, const std::string& module_dir);

// Calls of any `require` on the calling thread so far: a run that made one read files, whose
// contents may change, so its outcome is not the text's alone.
uint64_t RequireCallsOnThisThread();

}  // namespace rowlark::service::flow::js
