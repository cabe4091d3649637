#include "service/errors/error.h"

#include <cstring>

namespace rowlark::service::errors {

std::string SystemErrorText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // "No such file" becomes "no such file"; an acronym such as "EOF" keeps its case.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace rowlark::service::errors
