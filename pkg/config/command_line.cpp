/*
 * Turns the command line into a configuration path and a few flags. ParseCommandLine does the work
 * without printing or exiting and reports help requests and bad usage through the outcome;
 * GetConfigFilePathFromFlag wraps it and turns those outcomes into output on stderr and a process
 * exit.
 */
#include <cstdio>
#include <cstdlib>

#include "pkg/config/loader.h"

namespace dpx::config {

std::string DefaultConfigPath(std::string_view service_name) {
  return fmt::format("/etc/quil/{}.{}", service_name, "yml");
}

CommandLine ParseCommandLine(std::string_view service_name, const std::vector<std::string>& args) {
  CommandLine result;
  result.config_path = DefaultConfigPath(service_name);
  auto usage_error = [&](std::string problem) {
    result.outcome = CommandLine::Outcome::kUsageError;
    result.problem = std::move(problem);
    return result;
  };
  // Starts at 1 because args[0] is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    // One or two dashes mean the same, but a third is still in the name here: "---config" leaves
    // "-config" and is refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usage_error(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so "config=a=b.yml" gives the value "a=b.yml". The value is cut out
    // before name is shortened, as it comes from name.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = CommandLine::Outcome::kHelp;
      return result;
    }
    // Returns at once, so later arguments are not checked; an error earlier on the line still
    // wins.
    if (name == "version") {
      result.version = true;
      return result;
    }
    // Takes a value only after '='. In "-check-config true" the word "true" is a non-option
    // argument and ends the parsing.
    if (name == "check-config") {
      if (has_value && value != "true" && value != "false") {
        return usage_error(fmt::format("invalid boolean value \"{}\" for -check-config", value));
      }
      result.check_config = !has_value || value == "true";
      continue;
    }
    if (name != "config") {
      return usage_error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return usage_error(fmt::format("flag needs an argument: -{}", name));
      }
      // Advancing i consumes the path, so the loop does not take it for the first non-option
      // argument. A repeated -config overwrites the earlier path.
      value = args[++i];
    }
    result.config_path = std::string(value);
  }
  return result;
}

std::string Usage(std::string_view program, std::string_view service_name) {
  return fmt::format(
      "Usage of {}:\n  -check-config\n    \tcheck the configuration, the enumeration files and the "
      "frame definitions, then exit\n  -config string\n    \tpath to the configuration file "
      "(default \"{}\")\n  -version\n    \tprint the version and the build information, then "
      "exit\n",
      program, DefaultConfigPath(service_name));
}

// Does not return for help (exit status 0) or bad usage (exit status 2). Only the path is handed
// back; the version and check_config flags need ParseCommandLine.
std::string GetConfigFilePathFromFlag(std::string_view service_name,
                                      const std::vector<std::string>& args) {
  CommandLine cl = ParseCommandLine(service_name, args);
  // An empty args has no program name, so the service name stands in for it.
  std::string program = args.empty() ? std::string(service_name) : args[0];
  switch (cl.outcome) {
    case CommandLine::Outcome::kRun:
      return cl.config_path;
    case CommandLine::Outcome::kHelp:
      std::fputs(Usage(program, service_name).c_str(), stderr);
      std::fflush(stderr);
      std::exit(0);
    case CommandLine::Outcome::kUsageError:
      std::fprintf(stderr, "%s\n%s", cl.problem.c_str(), Usage(program, service_name).c_str());
      std::fflush(stderr);
      std::exit(2);
  }
  return cl.config_path;
}

}  // namespace dpx::config
