// Decides from the text of a settings program, which must already compile, where it may run with
// the same result as in a new context holding both libraries. Pure functions of the text: safe to
// call from any thread.
#pragma once

#include <string_view>

namespace rowlark::service::flow::js {

// `source` must be a program that compiles; for other texts the answers mean nothing.

// True when the program can neither change state nor run code other than built-in operators and
// touches no library: it may run in a context that outlives it.
bool IsPure(std::string_view source);

// Which libraries a new context must hold for the program.
enum class Reach {
  kNone,    // names neither library and cannot reach the global object or code by name
  kMoment,  // as kNone, but names `moment`
  kBoth,    // anything else
};
Reach LibrariesNamed(std::string_view source);

// True when the program is one call of Moment.js or Lodash from a fixed list that changes no state
// outside the objects it makes, on literal arguments (or such calls): it may run in a context that
// holds both libraries and outlives it.
bool IsLibraryCall(std::string_view source);

}  // namespace rowlark::service::flow::js
