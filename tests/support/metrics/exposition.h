// Reads a Prometheus text exposition with the Prometheus project's own parser (Debian's
// python3-prometheus-client), so a test checks the format as scrapers read it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace rowlark::testing {

// One line per sample, "name{label=value,...} value" with labels sorted (e.g.
// "rowlark_jobs_failed_total{cause=task} 1.0"); nullopt with `error` set when it does not parse.
inline std::optional<std::string> ParseExposition(const std::string& text,
                                                  std::string* error = nullptr) {
  char path[] = "/tmp/rowlark-exposition-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::string out;
  if (written) {
    const std::string cmd =
        std::string("/usr/bin/python3 -c '") +
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families as p\n"
        "for f in p(open(sys.argv[1]).read()):\n"
        "  for s in f.samples:\n"
        "    l=\",\".join(k+\"=\"+v for k,v in sorted(s.labels.items()))\n"
        "    print(s.name+\"{\"+l+\"} \"+repr(s.value))\n"
        "' " +
        path + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
      out.append(buf, n);
    const bool ok = pipe != nullptr && ::pclose(pipe) == 0;
    ::unlink(path);
    if (ok) return out;
  }
  ::unlink(path);
  if (error != nullptr) *error = out;
  return std::nullopt;
}

}  // namespace rowlark::testing
