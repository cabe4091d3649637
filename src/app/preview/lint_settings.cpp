// Rules on "settings": the decoded record's choices.
#include <fmt/format.h>

#include <algorithm>

#include "app/preview/lint_check.h"
#include "app/preview/lint_util.h"

namespace rowlark::app::preview::lint {

// Warns when the decoded record's choice of what to return is unknown to the task or is overridden
// by another setting.
void TaskCheck::Choice(const model::entity::ExtFlowSettings& settings) {
  // This skips both rules, including the one on selectOne.
  if (fromReferences_.contains("selectType")) return;
  const std::string& t = settings.SelectTyp;
  if (!t.empty() && t != bll::kSelectTypeNewest && t != bll::kSelectTypeCustom) {
    Add(Severity::kWarning, "selectType",
        fmt::format("\"{}\" is none of the values the task knows (\"{}\", \"{}\"): all records are "
                    "returned "
                    "under \"data\"",
                    t, bll::kSelectTypeNewest, bll::kSelectTypeCustom));
  }
  // Only the custom type is reported here; selectOne together with the newest type passes without
  // a finding.
  if (settings.SelectOne && t == bll::kSelectTypeCustom) {
    Add(Severity::kWarning, "selectOne",
        "selectOne is true: only the first record is returned, whatever selectType says");
  }
}

}  // namespace rowlark::app::preview::lint
