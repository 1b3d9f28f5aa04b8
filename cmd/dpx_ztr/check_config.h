// `dpx_ztr --check-config`: what an operator runs before rolling a
// configuration out to a fleet. It loads the configuration as the service
// would, then also everything the service would read only later (the
// enumeration files of every baseline, the frame definitions), and reports
// every finding instead of stopping at the first. It starts nothing.
#pragma once

#include <string>
#include <vector>

namespace dpx {

// One line per finding, in the order they were found; empty when all is well.
// Lines starting with "warning: " are reported but do not fail the check.
std::vector<std::string> CheckConfiguration(const std::vector<std::string>& args);

// `dpx_ztr --version`: the name and version, then the build information
// that the service also publishes (build date, compiler), one item a line.
std::string VersionText();

// Prints the findings and a closing line to standard output; 0 when nothing
// but warnings was found, 1 otherwise.
int RunConfigurationCheck(const std::vector<std::string>& args);

}  // namespace dpx
