// The `chainmonitoring` section of the service configuration: where and how
// often the spooler writes the chain-monitoring spool files.
//
// Zero durations and empty texts mean "not configured"; the spooler applies
// its own defaults for them (see the spooler).
#pragma once

#include <chrono>
#include <string>

namespace dpx::chainmonitoring {

struct Config {
  // Check name; required, letters, digits, "_", "-" and "." only.
  std::string service;
  // Spool directory of the Checkmk agent; the spooler falls back to
  // "/var/lib/check_mk_agent/spool" when empty or missing on disk.
  std::string spool_directory;
  // Base name of the two spool files; the lower-cased service when empty.
  std::string spool_file_name;
  // How often the spool files are written; 5 s when zero.
  std::chrono::nanoseconds flush_interval{0};
  // Time window of histogram metrics; 1 minute when zero.
  std::chrono::nanoseconds aggregation_interval{0};
  // No spool files are written (metrics are still kept in memory).
  bool is_disabled = false;
};

}  // namespace dpx::chainmonitoring
