// Rules on "time_phrases": what each phrase the task resolves becomes, and the phrases standing
// where the task resolves none.
#include <fmt/format.h>

#include <algorithm>

#include "app/preview/lint_check.h"
#include "app/preview/lint_util.h"
#include "service/stores/mongodb/pipeline/operators.h"

namespace rowlark::app::preview::lint {
namespace {

namespace mongodb = service::stores::mongodb;

}  // namespace

// Judges one phrase by what it resolved to in `out`. The checks run in order: mark the place as
// walked, drop values that came from references, split the path into key and operator, set the
// severity, then word the finding by the outcome's kind. It has to run before Unwalked looks at
// the same filter, which relies on the marks left here.
void TaskCheck::Phrase(const std::string& where, const std::string& text,
                       const bll::TimePhraseOutcome& out, bool supposed) {
  // Marked before the early return below, so Unwalked passes over this place even when nothing is
  // said about it here.
  walked_.insert(where);
  const std::string path = "query.filter." + where;
  if (FromReference(path)) return;  // a value assumed for a reference says nothing
  // The condition's key, and the operator whose value the text is ("" for the value itself).
  std::string_view rest = where;
  // Strips the leading list steps, each a "$or" or "$and" with its index: "$or.0.$and.1.date.$gte"
  // becomes "$and.1.date.$gte", then "date.$gte". A path that ends at the index leaves an empty
  // rest, which ends the loop.
  while (rest.starts_with("$or.") || rest.starts_with("$and.")) {
    const size_t index = rest.find('.') + 1;
    const size_t after = rest.find('.', index);
    rest = after == std::string_view::npos ? std::string_view() : rest.substr(after + 1);
  }
  std::string key(rest), op;
  // Only a last member starting with "$" is an operator: "date.$gte" gives key "date" and op
  // "$gte", while "a.b" stays whole as the key with an empty op.
  if (const size_t dot = rest.rfind('.');
      dot != std::string_view::npos && rest.substr(dot + 1).starts_with('$')) {
    key = std::string(rest.substr(0, dot));
    op = std::string(rest.substr(dot + 1));
  }
  // Without the worksheet any key may be a date column; what is wrong only if it is one is a
  // warning.
  const bool onlyIf = supposed && !IsTimeKey(key);
  const std::string cond = onlyIf ? fmt::format(" (if \"{}\" is a date column)", key) : "";
  const Severity wrong = onlyIf ? Severity::kWarning : Severity::kError;
  using Kind = bll::TimePhraseOutcome::Kind;
  // A range replaces the text with an object, which fits as a condition but not as an operator's
  // value. A range with both ends empty is left to the switch, which explains the unknown unit
  // instead; the return keeps the phrase from being reported twice.
  if (out.kind == Kind::kRange && !op.empty() && !(out.start.empty() && out.end.empty())) {
    Add(wrong, path,
        fmt::format(
            "\"{}\" as the value of \"{}\" becomes the range {{\"$gte\": \"{}\", \"$lt\": \"{}\"}} "
            "inside \"{}\": the date is compared with an object, not the time meant; write the "
            "phrase as the condition itself{}",
            text, op, out.start, out.end, op, cond));
    return;
  }
  switch (out.kind) {
    case Kind::kRange:
      if (out.start.empty() && out.end.empty()) {
        Add(wrong, path,
            fmt::format("\"{}\" names no unit the time phrases know (秒 分 时 天 周 月 季度 年): "
                        "it becomes an empty range and matches nothing{}",
                        text, cond));
      } else if (out.start > out.end) {
        // The ends are compared as strings, which follows time order as long as both are written
        // in one fixed-width form with the year first.
        Add(Severity::kWarning, path,
            fmt::format("\"{}\" ends before it starts ({} to {}): it matches nothing{}", text,
                        out.start, out.end, cond));
      } else {
        Add(Severity::kNote, path,
            fmt::format("\"{}\" resolves at {} to {} .. {}{}", text,
                        timex::TimeText(time_.now), out.start, out.end, cond));
      }
      break;
    case Kind::kText:
      // An empty text gets no finding at all.
      if (!text.empty())
        Add(Severity::kNote, path,
            fmt::format("the date text \"{}\" becomes \"{}\"{}", text, out.text, cond));
      break;
    case Kind::kNone:
      if (LooksLikePhrase(text)) {
        Add(wrong, path,
            fmt::format("\"{}\" is no time phrase the task resolves: it is sent unchanged and "
                        "matches no time text{}",
                        text, cond));
      } else if (!onlyIf) {
        // Said only when the key is taken for a date. With a key that merely might be one,
        // ordinary text is no sign of a mistake, so it passes without a word.
        Add(Severity::kWarning, path,
            fmt::format("\"{}\" is neither a time phrase nor a date text: it is compared "
                        "as it is",
                        text));
      }
      break;
  }
}

// Looks up the path and then each shorter prefix in the set ConvertString fills:
// "query.filter.date.$gte", "query.filter.date", "query.filter", "query". The prefixes matter
// because a reference higher up may have supplied the whole object. Strings must therefore be
// converted before this is asked.
bool TaskCheck::FromReference(std::string_view path) const {
  // `end` sits on a dot after the first round, so the search restarts one place before it; the
  // test for 0 keeps that subtraction from wrapping.
  for (size_t end = path.size(); end != std::string_view::npos && end > 0;
       end = path.rfind('.', end - 1)) {
    if (referenced_.contains(path.substr(0, end))) return true;
  }
  return false;
}

// Walks the filter for texts that Phrase did not see. `where` grows with every step, while `field`
// is the nearest key above that does not start with "$": {"date": ["x"]} reaches the text with
// where "date.0" and field "date".
void TaskCheck::Unwalked(const json::Value& v, const std::string& where, const std::string& field,
                         const ExcelColNameTypeExtMap* columns, int depth) {
  // Bounds the recursion; anything nested deeper is left unreported.
  if (depth > json::kMaxDepth) return;
  const auto at = [&](std::string_view member) {
    return where.empty() ? std::string(member) : where + "." + std::string(member);
  };
  if (v.is_string()) {
    // Without a field there is no column to judge the text by, and a walked place already has its
    // finding from Phrase.
    if (!field.empty() && !walked_.contains(where))
      UnwalkedText(where, field, v.get_ref<const std::string&>(), columns);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i)
      Unwalked(v[i], at(std::to_string(i)), field, columns, depth + 1);
  } else if (v.is_object()) {
    for (const auto& [key, inner] : v.items()) {
      if (!key.starts_with('$')) {
        // An inner name replaces the outer one, so {"a": {"b": "x"}} is judged as column "b" at
        // "a.b".
        Unwalked(inner, at(key), key, columns, depth + 1);
      } else if (mongodb::IsQueryOperator(key) && !mongodb::IsOpaqueQueryOperator(key) &&
                 key != "$elemMatch") {
        // Inside "$elemMatch" the keys name members of an element, no column.
        Unwalked(inner, at(key), field, columns, depth + 1);
      }
    }
  }
}

// Reports a text only if it would have meant a time at a place where the task resolves it. A null
// `columns` means that no worksheet is at hand, and doubtful cases then become warnings instead of
// being dropped.
void TaskCheck::UnwalkedText(const std::string& where, const std::string& field,
                             const std::string& text, const ExcelColNameTypeExtMap* columns) {
  const std::string path = "query.filter." + where;
  if (FromReference(path)) return;
  const auto col =
      columns != nullptr ? columns->find(field) : ExcelColNameTypeExtMap::const_iterator();
  // The null test comes first, so the placeholder iterator is never compared.
  const bool known = columns != nullptr && col != columns->end();
  // For a listed column a non-empty Format decides; for a name the worksheet lacks, the name
  // itself does.
  const bool date = known ? !col->second.Format.empty() : IsTimeKey(field);
  if (!date && columns != nullptr) return;
  // Resolved only to learn what the text would mean; the filter is not changed.
  const auto out = bll::resolveTimePhrase(text, time_.now, task_.processId, Quiet());
  using Kind = bll::TimePhraseOutcome::Kind;
  const bool range = out.kind == Kind::kRange && !(out.start.empty() && out.end.empty());
  Severity severity;
  std::string cond;
  // Plain date texts (kText) are left alone. A range with both ends empty does not count as a
  // range, but is still caught if the text looks like a phrase.
  if (date && (range || (out.kind != Kind::kText && LooksLikePhrase(text)))) {
    severity = Severity::kError;
  } else if (!date && columns == nullptr && range) {
    // The column's type is unknown here, so only a text that truly resolves to a range is worth a
    // warning, and the message names the condition.
    severity = Severity::kWarning;
    cond = fmt::format(" (if \"{}\" is a date column)", field);
  } else {
    return;
  }
  Add(severity, path,
      fmt::format("\"{}\" stands where the task resolves no time phrase (only at the top of the "
                  "filter, in the elements of \"$or\" and in an \"$and\" list inside those): it "
                  "reaches the platform as the text and matches no date{}",
                  text, cond));
}

}  // namespace rowlark::app::preview::lint
