/*
 * Feeds GetNumberExp a table of mixed texts and compares the text it returns: a minus sign
 * touching the digits is kept, a point counts only with a digit after it, and a twenty-digit
 * number comes back whole.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

namespace rowlark::service::util::numberx {
namespace {

TEST(GetNumberExp, FindsTheLeftmostNumber) {
  struct Case {
    const char* data;
    const char* want;
  };
  for (const Case& c : {
           Case{"前10天", "10"},
           Case{"前1.5天", "1.5"},
           Case{"后-2周", "-2"},
           Case{"前天", ""},
           Case{"第3至5天", "3"},
           Case{"前3.天", "3"},
           Case{"前--7天", "-7"},
           Case{"前１２天", ""},  // full-width digits are not digits here
           Case{"前99999999999999999999天", "99999999999999999999"},
           Case{"", ""},
       }) {
    EXPECT_EQ(GetNumberExp(c.data), c.want) << c.data;
  }
}

}  // namespace
}  // namespace rowlark::service::util::numberx
