#include "service/util/numberx/numberx.h"

#include <re2/re2.h>

namespace rowlark::service::util::numberx {

std::string GetNumberExp(std::string_view data) {
  // Latin-1 keeps \d to ASCII digits and lets the pattern step over any byte of UTF-8 text.
  static const RE2 kNumber("(-?[0-9]+(?:\\.[0-9]+)?)", RE2::Latin1);
  std::string match;
  if (!RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), kNumber, &match)) return "";
  return match;
}

}  // namespace rowlark::service::util::numberx
