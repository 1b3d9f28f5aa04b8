// hmiupload: uploads a priority-alarm file to dpx_ztr as an on-board HMI does.
//
//   hmiupload [--url URL] [--method PUT|POST] [--part NAME] [--veh N] [--dtype NAME]
//             [--name FILE_NAME] [--save PATH] (--file PATH | EVENT...)
//
// EVENT is id:veh:st[:lv[:gTs[:lat,lon]]], e.g. E100:2405:1:A or
// E7:2405:0:B:2024-05-01T12:30:45.123:47.37,8.54 (st 1 opens the event,
// anything else closes it; gTs defaults to now, in UTC without the zone
// marker, as the devices write it). The events become one UIC 559 document,
// gzip-compressed as pam559_<time>.gz, sent as the multipart part "file".
// Exit status 0 when the service answered 200, 1 otherwise, 2 on a bad
// command line.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/alarms/pam559.h"

namespace {

namespace pam559 = dpx::alarms::pam559;

void Usage() {
  std::fprintf(stderr,
               "usage: hmiupload [--url URL] [--method PUT|POST] [--part NAME] [--veh N]\n"
               "                 [--dtype NAME] [--name FILE_NAME] [--save PATH]\n"
               "                 (--file PATH | EVENT...)\n"
               "  --url     upload URL (default http://127.0.0.1:8081/v1/ztrpriorityalarms)\n"
               "  --method  PUT (default) or POST\n"
               "  --part    form part name (default file; HMIs of another kind use data)\n"
               "  --veh     the document's vehicle, VT's rolling-stock number (default 1234)\n"
               "  --dtype   the sending device (default HMI1)\n"
               "  --name    file name to send (default pam559_<time>.gz)\n"
               "  --save    also write the compressed file to PATH\n"
               "  --file    send this file as it is instead of building one\n"
               "  EVENT     id:veh:st[:lv[:gTs[:lat,lon]]]\n");
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Time stamps as devices write them: UTC, milliseconds, no zone marker.
std::string DeviceTime(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - s).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}", s, ms);
}

bool ParseEvent(const std::string& text, const std::string& now, pam559::Event& e) {
  // The time stamp holds colons itself: id, veh, st, lv, then the rest.
  auto parts = Split(text, ':');
  if (parts.size() < 3) return false;
  e.id = parts[0];
  e.veh = parts[1];
  e.st = parts[2];
  if (parts.size() > 3 && !parts[3].empty()) e.lv = parts[3];
  e.gts = now;
  if (parts.size() > 4) {
    std::string rest;
    for (std::size_t i = 4; i < parts.size(); ++i) rest += (i > 4 ? ":" : "") + parts[i];
    // A position follows the time stamp's last colon-separated field.
    const auto comma = rest.find(',');
    if (comma != std::string::npos) {
      const auto colon = rest.rfind(':', comma);
      if (colon == std::string::npos) return false;
      auto pos = Split(rest.substr(colon + 1), ',');
      if (pos.size() != 2) return false;
      e.gps = true;
      e.lat = std::stof(pos[0]);
      e.lon = std::stof(pos[1]);
      rest.resize(colon);
    }
    if (!rest.empty()) e.gts = rest;
  }
  return !e.id.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "http://127.0.0.1:8081/v1/ztrpriorityalarms";
  std::string method = "PUT", part = "file", name, save, file;
  pam559::Document doc;
  const auto now = std::chrono::system_clock::now();
  doc.cTs = DeviceTime(now);
  std::vector<std::string> events;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--url") {
      url = value();
    } else if (arg == "--method") {
      method = value();
    } else if (arg == "--part") {
      part = value();
    } else if (arg == "--veh") {
      doc.veh = value();
    } else if (arg == "--dtype") {
      doc.dType = value();
    } else if (arg == "--name") {
      name = value();
    } else if (arg == "--save") {
      save = value();
    } else if (arg == "--file") {
      file = value();
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
      return 2;
    } else {
      events.push_back(arg);
    }
  }
  if ((method != "PUT" && method != "POST") || (file.empty() == events.empty())) {
    Usage();
    return 2;
  }

  std::string content;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "hmiupload: cannot read %s\n", file.c_str());
      return 2;
    }
    content.assign(std::istreambuf_iterator<char>(in), {});
    if (name.empty()) name = file.substr(file.find_last_of('/') + 1);
  } else {
    for (const auto& text : events) {
      pam559::Event e;
      if (!ParseEvent(text, DeviceTime(now), e)) {
        std::fprintf(stderr, "hmiupload: bad event %s\n", text.c_str());
        Usage();
        return 2;
      }
      doc.events.push_back(e);
    }
    content = pam559::Gzip(pam559::XML(doc));
    if (name.empty())
      name = pam559::FileName(
          fmt::format("{:%Y%m%d%H%M%S}", std::chrono::time_point_cast<std::chrono::seconds>(now)));
  }
  if (!save.empty()) std::ofstream(save, std::ios::binary) << content;

  // scheme://host:port and the path
  const auto slash = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  const std::string base = slash == std::string::npos ? url : url.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client client(base);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  httplib::MultipartFormDataItems items = {{part, content, name, "application/gzip"}};
  auto res = method == "PUT" ? client.Put(path, items) : client.Post(path, items);
  if (!res) {
    std::fprintf(stderr, "hmiupload: %s %s: %s\n", method.c_str(), url.c_str(),
                 httplib::to_string(res.error()).c_str());
    return 1;
  }
  std::printf("%s %s (%zu bytes, %zu events): %d %s\n", name.c_str(), url.c_str(), content.size(),
              doc.events.size(), res->status, res->body.c_str());
  return res->status == 200 ? 0 : 1;
}
