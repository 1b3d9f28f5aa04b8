// Making priority-alarm files as the on-board HMIs write them: a UIC 559
// document with an event history, gzip-compressed. For tools and tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dpx::alarms::pam559 {

struct Event {
  std::string id;        // event id, e.g. "E100"
  std::string lv = "A";  // level (category)
  std::string veh;       // vehicle
  std::string st = "1";  // "1" opened, otherwise closed
  std::string gts;       // time stamp, e.g. "2024-05-01T12:30:45.123"
  bool gps = false;      // with a valid position
  float lat = 0, lon = 0;
  // Environment data: (id, value) pairs, written as one EnvD element.
  std::vector<std::pair<std::string, std::string>> data{};
};

struct Document {
  std::string schemaVer = "00.02";
  std::string dType = "HMI1";
  std::string veh = "1234";  // the header's vehicle: VT's designation
  std::string cTs = "2024-05-01T12:30:45.000";
  std::vector<Event> events;
};

// `s` with &, <, > and " written as entities: fit for an XML attribute value
// in double quotes or for text.
std::string XMLEscape(std::string_view s);

// The XML text of the document (attribute values escaped).
std::string XML(const Document& doc);

// `data` as one gzip member (level 6).
std::string Gzip(std::string_view data);

// A file name of the form HMIs use: pam559_<stamp>.gz.
std::string FileName(std::string_view stamp);

}  // namespace dpx::alarms::pam559
