// The command line: one required option "conf" (alias "c"), the help and version options and the
// "help" command. Parsing follows the usual single- or double-dash forms ("-c x", "--conf=x").
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "service/errors/error.h"

namespace rowlark::app {

struct CommandLine {
  std::string name = "rowlark";
  std::string usage = "查询工作表记录服务";
  std::string version;
  // Runs with the value of "conf"; its error becomes the run's error.
  std::function<Status(const std::string& conf)> action;

  // Parses `args` (without the program name). Help and version are written to `out`, and so are the
  // help texts that accompany parse errors; the returned error is the one to log.
  [[nodiscard]] Status Run(const std::vector<std::string>& args, std::ostream& out) const;
  void PrintHelp(std::ostream& out) const;
};

}  // namespace rowlark::app
