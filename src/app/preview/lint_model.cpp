// Reading BPMN models: the worksheet tasks of a file, found by namespace at any depth.
#include <fmt/format.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

#include "app/bll/query_ext.h"
#include "app/preview/lint.h"
#include "app/preview/lint_util.h"

namespace rowlark::app::preview::lint {
namespace {

struct DocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
// What the parse noted beside the tree: where a document type declaration began (0: none), and
// the lines of elements past the 65535 the tree's nodes can hold.
struct ReadState {
  long doctypeLine = 0;
  std::unordered_map<const xmlNode*, long> bigLines;

  long LineOf(const xmlNode* n) const {
    auto it = bigLines.find(n);
    return it != bigLines.end() ? it->second : n->line;
  }
};

ReadState& StateOf(void* ctx) {
  return *static_cast<ReadState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
}

void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  ReadState& state = StateOf(ctx);
  if (state.doctypeLine == 0) state.doctypeLine = std::max(1, xmlSAX2GetLineNumber(ctx));
  xmlStopParser(static_cast<xmlParserCtxt*>(ctx));
}

void StartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                  int nb_namespaces, const xmlChar** namespaces, int nb_attributes,
                  int nb_defaulted, const xmlChar** attributes) {
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                        nb_defaulted, attributes);
  auto* parser = static_cast<xmlParserCtxt*>(ctx);
  if (const int line = xmlSAX2GetLineNumber(ctx); line >= 65535 && parser->node != nullptr) {
    StateOf(ctx).bigLines[parser->node] = line;
  }
}

struct ParserFree {
  void operator()(xmlParserCtxt* c) const noexcept { xmlFreeParserCtxt(c); }
};

std::string_view Text(const xmlChar* s) {
  return s == nullptr ? std::string_view() : reinterpret_cast<const char*>(s);
}

bool Is(const xmlNode* n, std::string_view ns, std::string_view local) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && Text(n->ns->href) == ns &&
         Text(n->name) == local;
}

std::optional<std::string> Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return std::nullopt;
  std::string s(Text(v));
  xmlFree(v);
  return s;
}

const xmlNode* Child(const xmlNode* n, std::string_view ns, std::string_view local) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (Is(c, ns, local)) return c;
  }
  return nullptr;
}

// One element with a task definition: a task to check, a note about it, or nothing.
void Inspect(const xmlNode* n, const std::string& processId, const ReadState& state, Model& model) {
  const xmlNode* ext = Child(n, kModelNamespace, "extensionElements");
  if (ext == nullptr) return;
  const xmlNode* def = Child(ext, kEngineNamespace, "taskDefinition");
  if (def == nullptr) return;
  Task task;
  task.file = model.file;
  task.line = state.LineOf(n);
  task.element = std::string(Text(n->name));
  task.id = Attr(n, "id").value_or("");
  task.name = Attr(n, "name").value_or("");
  task.processId = processId;
  task.type = Attr(def, "type").value_or("");
  const auto note = [&](Severity severity, std::string reason) {
    model.findings.push_back(
        Finding{model.file, task.line, task.id, task.name, "", severity, false, std::move(reason)});
  };
  if (task.type != bll::kJobType) {
    if (task.type.starts_with('=')) {
      note(Severity::kWarning,
           fmt::format("the job type is the expression \"{}\": whether the worksheet task takes "
                       "its jobs is decided at run time; not checked",
                       task.type));
    } else if (Lower(Trimmed(task.type)) == Lower(bll::kJobType)) {
      note(Severity::kError,
           fmt::format("the job type \"{}\" is not \"{}\": no worker takes these jobs", task.type,
                       bll::kJobType));
    }
    return;
  }
  if (const xmlNode* headers = Child(ext, kEngineNamespace, "taskHeaders")) {
    for (const xmlNode* h = headers->children; h != nullptr; h = h->next) {
      if (!Is(h, kEngineNamespace, "header")) continue;
      task.headers.emplace_back(Attr(h, "key").value_or(""), Attr(h, "value").value_or(""));
    }
  }
  model.tasks.push_back(std::move(task));
}

// Every element of the model namespace, at any depth (subprocesses, event subprocesses, every
// process of a collaboration); the process id is the innermost enclosing process's.
void Walk(const xmlNode* parent, const std::string& processId, const ReadState& state,
          Model& model) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || n->ns == nullptr || Text(n->ns->href) != kModelNamespace)
      continue;
    if (Text(n->name) == "extensionElements") continue;
    const std::string pid = Text(n->name) == "process" ? Attr(n, "id").value_or("") : processId;
    Inspect(n, pid, state, model);
    Walk(n, pid, state, model);
  }
}

}  // namespace

Result<Model> ReadModel(const std::string& path) {
  auto text = ReadSmallFile(path, kMaxModelBytes);
  if (!text) return std::unexpected(text.error());
  if (text->size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return Fail(fmt::format("{} is too large", path));
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(
      xmlCreateMemoryParserCtxt(text->data(), static_cast<int>(text->size())));
  if (!parser) return Fail("cannot start the XML parser");
  // No network, no entity substitution, no DTD loaded or applied, lines past 65535 counted, no
  // messages on stderr.
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                      XML_PARSE_BIG_LINES);
  // The handler is the context's own copy. A document type declaration stops the parse where it
  // starts, before any declaration of it is read: a model has none, and its entities and default
  // attributes would change what the elements say.
  ReadState state;
  parser->_private = &state;
  parser->sax->internalSubset = RefuseDoctype;
  parser->sax->externalSubset = RefuseDoctype;
  parser->sax->startElementNs = StartElement;
  xmlParseDocument(parser.get());
  std::unique_ptr<xmlDoc, DocFree> doc(parser->myDoc);
  parser->myDoc = nullptr;
  if (state.doctypeLine > 0 || (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr))) {
    return Fail(fmt::format(
        "{}:{}: a document type declaration (<!DOCTYPE>) is refused: a BPMN model has none, "
        "and its entities and default attributes would change what the model says",
        path, state.doctypeLine > 0 ? state.doctypeLine : 1));
  }
  if (!doc || parser->wellFormed == 0) {
    const xmlError* e = xmlCtxtGetLastError(parser.get());
    const std::string why =
        e != nullptr && e->message != nullptr ? Trimmed(e->message) : "not well-formed";
    return Fail(fmt::format("{} is not XML: {} (line {})", path, why, e != nullptr ? e->line : 0));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Is(root, kModelNamespace, "definitions")) {
    return Fail(fmt::format("{} is no BPMN 2.0 model: its root is not \"definitions\" of {}", path,
                            kModelNamespace));
  }
  Model model;
  model.file = path;
  Walk(root, "", state, model);
  return model;
}

}  // namespace rowlark::app::preview::lint
