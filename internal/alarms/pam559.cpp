/*
 * Renders a document description as UIC 559 XML text and packs bytes as gzip, the form in which
 * the alarm service takes its files. The steps are separate functions without shared state: XML
 * passes the caller's strings through XMLEscape, Gzip compresses whatever it is given, and
 * FileName builds a name with the prefix and suffix the service asks for.
 */
#include "internal/alarms/pam559.h"

#include <zlib.h>

#include <fmt/format.h>

namespace dpx::alarms::pam559 {

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string XML(const Document& doc) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<DiagnosticDataTransmission schemaVer=\"{}\" id=\"1\">\n"
      "  <Header operator=\"SBB\" dType=\"{}\" dId=\"1\" veh=\"{}\" cTs=\"{}\" counter=\"1\"/>\n"
      "  <History cnt=\"{}\">\n",
      XMLEscape(doc.schemaVer), XMLEscape(doc.dType), XMLEscape(doc.veh), XMLEscape(doc.cTs),
      doc.events.size());
  for (const auto& e : doc.events) {
    out += fmt::format(R"(    <Evt id="{}" lv="{}" tp="1" veh="{}" st="{}" gTs="{}" desc="alarm">)",
                       XMLEscape(e.id), XMLEscape(e.lv), XMLEscape(e.veh), XMLEscape(e.st),
                       XMLEscape(e.gts));
    if (e.gps) out += fmt::format(R"(<GPS lat="{}" lon="{}" val="1"/>)", e.lat, e.lon);
    if (!e.data.empty()) {
      out += R"(<EnvD id="1" ver="1">)";
      for (const auto& [id, val] : e.data) {
        out += fmt::format(R"(<Data id="{}" val="{}"/>)", XMLEscape(id), XMLEscape(val));
      }
      out += "</EnvD>";
    }
    out += "</Evt>\n";
  }
  out += "  </History>\n</DiagnosticDataTransmission>\n";
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits of 15 asks zlib for a gzip wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate with Z_FINISH below can complete; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string FileName(std::string_view stamp) { return fmt::format("pam559_{}.gz", stamp); }

}  // namespace dpx::alarms::pam559
