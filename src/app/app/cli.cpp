/*
 * Turns the argument list into help text, a version line, an error, or a call of the action with
 * the conf value. Run first consumes the leading options and only records what they ask for, then
 * decides in a fixed order: help, version, a conf that was not given, the help command, the
 * action. Because the scan finishes first, a syntax error wins even over a --help that came before
 * it.
 */
#include "app/app/cli.h"

#include <optional>
#include <string_view>

namespace rowlark::app {

void CommandLine::PrintHelp(std::ostream& out) const {
  out << "NAME:\n   " << name << " - " << usage << "\n\n"
      << "USAGE:\n   " << name << " [global options] command [command options] [arguments...]\n\n"
      << "VERSION:\n   " << version << "\n\n"
      << "COMMANDS:\n   help, h  Shows a list of commands or help for one command\n\n"
      << "GLOBAL OPTIONS:\n"
      << "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
      << "   --help, -h              show help (default: false)\n"
      << "   --version, -v           print the version (default: false)\n";
}

Status CommandLine::Run(const std::vector<std::string>& args, std::ostream& out) const {
  std::optional<std::string> conf;
  bool help = false, show_version = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A bare -- ends the options and is itself skipped, so i points at the first argument after
    // it.
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;  // first non-option: a command or an argument
    // One or two dashes mean the same: -conf and --conf both leave "conf", while ---conf leaves
    // "-conf" and is refused below.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      std::string msg = "bad flag syntax: " + std::string(a);
      out << "Incorrect Usage. " << msg << "\n\n";
      PrintHelp(out);
      return Fail(msg);
    }
    std::optional<std::string> value;
    // Splits at the first equals sign, so --conf=a=b yields "a=b"; --conf= yields an empty value
    // that still counts as given.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "conf" || body == "c") {
      if (!value) {
        if (i + 1 >= args.size()) {
          std::string msg = "flag needs an argument: -" + std::string(body);
          out << "Incorrect Usage. " << msg << "\n\n";
          PrintHelp(out);
          return Fail(msg);
        }
        // Takes the next argument whatever it looks like: in "-c -h" the value is "-h". A repeated
        // conf replaces the earlier one.
        value = args[++i];
      }
      conf = *value;
    } else if (body == "help" || body == "h" || body == "version" || body == "v") {
      // A bare option switches on; -h=false switches it off again, and the last one given decides.
      bool on = true;
      if (value) {
        if (*value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" || *value == "True") on = true;
        else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" || *value == "False") on = false;
        else {
          std::string msg = "invalid boolean value \"" + *value + "\" for -" + std::string(body) + ": parse error";
          out << "Incorrect Usage. " << msg << "\n\n";
          PrintHelp(out);
          return Fail(msg);
        }
      }
      (body[0] == 'h' ? help : show_version) = on;
    } else {
      std::string msg = "flag provided but not defined: -" + std::string(body);
      out << "Incorrect Usage. " << msg << "\n\n";
      PrintHelp(out);
      return Fail(msg);
    }
  }
  if (help) {
    PrintHelp(out);
    return {};
  }
  if (show_version) {
    out << name << " version " << version << "\n";
    return {};
  }
  if (!conf) {
    PrintHelp(out);
    return Fail("Required flag \"conf\" not set");
  }
  if (i < args.size() && (args[i] == "help" || args[i] == "h")) {
    PrintHelp(out);
    return {};
  }
  return action ? action(*conf) : Status{};
}

}  // namespace rowlark::app
