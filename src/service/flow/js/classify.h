// Decides from the text of a settings program, which must already compile, where it may run with
// the result of the one program (the libraries' texts and the string as one script in a new
// context). Pure functions of the text: safe to call from any thread.
#pragma once

#include <string_view>

namespace rowlark::service::flow::js {

// `source` must be a program that compiles; for other texts the answers mean nothing.

// True when the program can neither call nor write anything, nor name a library or the global
// object: it may run in a context that outlives it (the grammar is stated in classify.cpp).
bool IsPure(std::string_view source);

// False only when the program surely declares nothing at its top level (no `var`, `let`, `const`,
// `function` or `class` that the one script would hoist above the libraries or bind before they
// run): only then may it run as a script of its own after the libraries.
bool MayDeclare(std::string_view source);

// True when the program is one call of Moment.js or Lodash from a fixed list on literal arguments
// (or such calls). Used only to pick the texts whose Moment.js chains are computed natively; the
// engine never runs such a call in a context another string used.
bool IsLibraryCall(std::string_view source);

}  // namespace rowlark::service::flow::js
