// The template reference scanner and the JSON path reader. Input: a settings string, a NUL, the
// variables document (JSON text, decoded first; null when it is not JSON), a NUL, one more path. Every reference's path is looked up and converted; the
// text form of a number must read back to the value form's double.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/flow/template/path.h"
#include "service/flow/template/reference.h"

namespace flow = rowlark::service::flow;

namespace {

void Convert(const rowlark::service::json::Value& document, std::string_view path) {
  const flow::PathResult r = flow::GetPath(document, path);
  const std::string text = r.Text();
  const auto value = r.Value();
  if (r.kind() == flow::PathResult::Kind::kNumber) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size() || !value.is_number() ||
        d != value.get<double>()) {
      std::fprintf(stderr, "template_fuzz: number text %s disagrees with its value\n", text.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\0');
  const std::string_view settings = input.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : input.substr(a + 1);
  const size_t b = rest.find('\0');
  const auto document =
      rowlark::service::json::Unmarshal(rest.substr(0, b)).value_or(rowlark::service::json::Value());
  const std::string_view extra = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  for (const auto& m : flow::FindReferences(settings)) {
    if (m.size() < 4 || !m.starts_with("${") || !m.ends_with('}')) std::abort();
    Convert(document, flow::TrimSymbol(m));
  }
  Convert(document, extra);
  return 0;
}
