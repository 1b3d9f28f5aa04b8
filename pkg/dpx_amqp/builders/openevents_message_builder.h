// Open-event payloads: the events currently open, one entry per code.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "pkg/dpx_amqp/builders/common.h"

namespace dpx::dpx_amqp::builders {

class OpenEventMessageBuilder {
 public:
  OpenEventMessageBuilder& WithCreatedTimestamp(std::chrono::system_clock::time_point t);
  OpenEventMessageBuilder& WithReportedBy(const std::string& reported_by);
  // Records the time text under the code; a later event with the same code
  // replaces the earlier one. An empty time text leaves "opened" out.
  OpenEventMessageBuilder& AddOpenEvent(const std::string& code, const std::string& opened);
  OpenEventMessageBuilder& AddOpenEvent(const std::string& code,
                                        std::chrono::system_clock::time_point opened) {
    return AddOpenEvent(code, FormatTime(opened));
  }
  // Adds "events" and hands the table over; the builder is empty afterwards.
  Table Build();

 private:
  Table table_;
  std::map<std::string, std::string> events_;
};

OpenEventMessageBuilder NewOpenEventMessageBuilder();

}  // namespace dpx::dpx_amqp::builders
