// The lint's three report forms and its exit status.
#include <fmt/format.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <map>

#include "app/bll/query_ext.h"
#include "app/preview/lint.h"
#include "app/preview/lint_util.h"

namespace rowlark::app::preview::lint {
namespace {

// Turns the file reports into text, JSON or JUnit XML and derives the exit status from them. Count
// supplies the totals for RenderText, RenderJSON and ExitStatus; RenderJUnit does its own counting
// per suite, because there a failure is a test case and not a finding. Line produces the one-line
// form of a finding that both the text report and the JUnit bodies use. Report strings go through
// OneLine or ValidUtf8 on their way out.
std::string TaskLabel(const std::string& id, const std::string& name) {
  if (name.empty()) return id.empty() ? "(no id)" : id;
  return fmt::format("{} \"{}\"", id.empty() ? "(no id)" : id, name);
}

json::Ordered FindingJSON(const Finding& f) {
  return json::Ordered{{"line", f.line},
                       {"task", ValidUtf8(f.taskId)},
                       {"name", ValidUtf8(f.taskName)},
                       {"path", ValidUtf8(f.path)},
                       {"severity", std::string(SeverityName(f.severity))},
                       {"failsJob", f.failsJob},
                       {"reason", ValidUtf8(f.reason)}};
}

// Builds an XML document in memory. Attributes have to follow Open directly, before any text or
// child element, and each Open needs its Close. Done comes last and only once, as it gives up the
// writer.
class XmlOut {
 public:
  XmlOut() : buf_(xmlBufferCreate()), w_(xmlNewTextWriterMemory(buf_, 0)) {
    xmlTextWriterSetIndent(w_, 1);
    xmlTextWriterSetIndentString(w_, reinterpret_cast<const xmlChar*>("  "));
    xmlTextWriterStartDocument(w_, nullptr, "UTF-8", nullptr);
  }
  ~XmlOut() {
    // Null after Done, which has already freed the writer. Otherwise the writer goes before the
    // buffer it writes to.
    if (w_ != nullptr) xmlFreeTextWriter(w_);
    xmlBufferFree(buf_);
  }
  void Open(const char* name) { xmlTextWriterStartElement(w_, X(name)); }
  // XML 1.0 cannot carry most control characters, not even as references: they are written as text.
  void Attr(const char* name, const std::string& value) {
    xmlTextWriterWriteAttribute(w_, X(name), X(OneLine(value).c_str()));
  }
  // Lines made by Line(), each one printable.
  void Text(const std::string& lines) { xmlTextWriterWriteString(w_, X(ValidUtf8(lines).c_str())); }
  void Close() { xmlTextWriterEndElement(w_); }
  std::string Done() {
    xmlTextWriterEndDocument(w_);
    // Freeing the writer closes its output, so everything it held is in buf_ before the content is
    // read.
    xmlFreeTextWriter(w_);
    w_ = nullptr;
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf_)),
                       xmlBufferLength(buf_));
  }

 private:
  static const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
  // Has to stay declared before w_: members are initialised in declaration order, and the writer
  // is created on this buffer.
  xmlBufferPtr buf_;
  xmlTextWriterPtr w_;
};

std::string Line(const Finding& f) {
  std::string where = TaskLabel(f.taskId, f.taskName);
  // An empty path adds no stray space. With a path, a line reads: m.bpmn:12: error: t1 "Load"
  // query.filter: followed by the reason.
  if (!f.path.empty()) where += " " + f.path;
  // Every field may come from the model or the command line: one finding stays one line.
  return fmt::format("{}:{}: {}: {}: {}", OneLine(f.file), f.line, SeverityName(f.severity),
                     OneLine(where), OneLine(f.reason));
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kNote:
      return "note";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

Totals Count(const std::vector<FileReport>& files) {
  Totals t;
  for (const auto& f : files) {
    if (f.unreadable) ++t.unreadable;
    for (const auto& finding : f.findings) {
      // Notes are counted nowhere, so they change neither the totals nor the exit status.
      if (finding.severity == Severity::kError) ++t.errors;
      if (finding.severity == Severity::kWarning) ++t.warnings;
    }
  }
  return t;
}

int ExitStatus(const std::vector<FileReport>& files) {
  const Totals t = Count(files);
  // An unreadable file outranks errors: one such file gives 2 even if other files have errors.
  if (t.unreadable > 0) return 2;
  return t.errors > 0 ? 1 : 0;
}

std::string RenderText(const std::vector<FileReport>& files, bool notes) {
  std::string out;
  size_t tasks = 0;
  for (const auto& f : files) {
    if (f.unreadable) {
      out += fmt::format("{}: unreadable: {}\n", OneLine(f.file), OneLine(*f.unreadable));
      continue;
    }
    tasks += f.tasks.size();
    // No "continue" here: a file without worksheet tasks can still have findings about its other
    // elements.
    if (f.tasks.empty()) out += fmt::format("{}: no {} task\n", OneLine(f.file), bll::kJobType);
    for (const auto& finding : f.findings) {
      if (finding.severity == Severity::kNote && !notes) continue;
      out += Line(finding) + "\n";
    }
  }
  const Totals t = Count(files);
  // The file count includes unreadable files, the task count does not: "1 error, 0 warnings in 3
  // tasks of 2 files".
  out += fmt::format("{} error{}, {} warning{} in {} task{} of {} file{}\n", t.errors,
                     t.errors == 1 ? "" : "s", t.warnings, t.warnings == 1 ? "" : "s", tasks,
                     tasks == 1 ? "" : "s", files.size(), files.size() == 1 ? "" : "s");
  return out;
}

std::string RenderJSON(const std::vector<FileReport>& files) {
  json::Ordered doc = json::Ordered::object();
  json::Ordered list = json::Ordered::array();
  for (const auto& f : files) {
    json::Ordered file = json::Ordered::object();
    file["file"] = ValidUtf8(f.file);
    // The member exists only for an unreadable file; "tasks" and "findings" are written in either
    // case.
    if (f.unreadable) file["unreadable"] = ValidUtf8(*f.unreadable);
    json::Ordered tasks = json::Ordered::array();
    for (const auto& t : f.tasks) {
      tasks.push_back(json::Ordered{{"line", t.line},
                                    {"id", ValidUtf8(t.id)},
                                    {"name", ValidUtf8(t.name)},
                                    {"element", ValidUtf8(t.element)},
                                    {"process", ValidUtf8(t.processId)}});
    }
    file["tasks"] = std::move(tasks);
    json::Ordered findings = json::Ordered::array();
    for (const auto& finding : f.findings) findings.push_back(FindingJSON(finding));
    file["findings"] = std::move(findings);
    list.push_back(std::move(file));
  }
  const Totals t = Count(files);
  doc["files"] = std::move(list);
  doc["errors"] = t.errors;
  doc["warnings"] = t.warnings;
  auto text = json::MarshalIndent(doc, "", "  ");
  // If MarshalIndent fails, the library's own dump with the same indent of two is printed instead.
  return (text ? *text : doc.dump(2)) + "\n";
}

std::string RenderJUnit(const std::vector<FileReport>& files) {
  XmlOut x;
  x.Open("testsuites");
  x.Attr("name", "rowlark-preview lint");
  for (const auto& f : files) {
    // A case per task, and one for the file itself (unreadable, or findings about other elements).
    struct Case {
      std::string name;
      long line = 0;
      std::vector<const Finding*> findings;
    };
    std::vector<Case> cases;
    Case fileCase{"(file)", 0, {}};
    // Finds a task's case by line and id, the two values a finding carries. It stores positions,
    // not pointers, because cases may reallocate while it grows.
    std::map<std::pair<long, std::string>, size_t> index;
    for (const auto& t : f.tasks) {
      index[{t.line, t.id}] = cases.size();
      cases.push_back(Case{TaskLabel(t.id, t.name), t.line, {}});
    }
    for (const auto& finding : f.findings) {
      // A finding that matches no task, such as one about a job type that is not the worksheet
      // task's, goes to the file's case.
      auto it = index.find({finding.line, finding.taskId});
      (it == index.end() ? fileCase : cases[it->second]).findings.push_back(&finding);
    }
    // Inserting at the front shifts the positions held in index, so it has to wait until the
    // findings are handed out. A file without tasks gets this case too, so that no suite is empty.
    if (f.unreadable || !fileCase.findings.empty() || cases.empty())
      cases.insert(cases.begin(), fileCase);
    int failures = 0, errors = f.unreadable ? 1 : 0;
    for (const auto& c : cases) {
      // Adds a bool, so a case counts once: three errors in one task are one failure.
      failures += std::any_of(c.findings.begin(), c.findings.end(),
                              [](const Finding* p) { return p->severity == Severity::kError; });
    }
    x.Open("testsuite");
    x.Attr("name", f.file);
    x.Attr("tests", std::to_string(cases.size()));
    x.Attr("failures", std::to_string(failures));
    x.Attr("errors", std::to_string(errors));
    for (const auto& c : cases) {
      x.Open("testcase");
      x.Attr("classname", f.file);
      x.Attr("name", c.name);
      if (c.line > 0) x.Attr("line", std::to_string(c.line));
      // For an unreadable file the front case is the file's own, inserted above, so the error is
      // attached there and nowhere else.
      if (&c == &cases.front() && f.unreadable) {
        x.Open("error");
        x.Attr("message", *f.unreadable);
        x.Close();
      }
      std::string failed, other;
      const Finding* first = nullptr;
      for (const Finding* p : c.findings) {
        if (p->severity == Severity::kError) {
          // The first error supplies the short message attribute; the body lists all errors of the
          // case.
          if (first == nullptr) first = p;
          failed += Line(*p) + "\n";
        } else {
          other += Line(*p) + "\n";
        }
      }
      if (first != nullptr) {
        x.Open("failure");
        x.Attr("type", "error");
        x.Attr("message", (first->path.empty() ? "" : first->path + ": ") + first->reason);
        x.Text(failed);
        x.Close();
      }
      // Warnings and notes do not fail a case. Notes appear here without regard to the verbose
      // option, which only the text form receives.
      if (!other.empty()) {
        x.Open("system-out");
        x.Text(other);
        x.Close();
      }
      x.Close();
    }
    x.Close();
  }
  x.Close();
  return x.Done();
}

}  // namespace rowlark::app::preview::lint
