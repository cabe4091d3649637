// The task's debug lines: items joined by single blanks on standard output, one write per line so
// lines of concurrent jobs do not interleave.
#pragma once

#include <initializer_list>
#include <string_view>

namespace rowlark::app::bll {

void DebugLine(std::initializer_list<std::string_view> items);

}  // namespace rowlark::app::bll
