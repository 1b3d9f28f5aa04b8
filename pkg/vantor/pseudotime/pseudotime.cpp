/*
 * Writes points in time as VT time text and reads RFC 3339 text back into them. AppendJSON does
 * the formatting: MarshalJSON runs it on an empty string, and String cuts the quotes off that
 * result. In the other direction UnmarshalJSON deals with null and the quotes and hands the rest
 * to Parse, which checks the layout by fixed positions before it computes the instant in UTC.
 */
#include "pkg/vantor/pseudotime/pseudotime.h"

#include <charconv>

namespace dpx::vantor::pseudotime {

namespace {

// Fills the buffer from the right, so 7 with width 2 gives "07". The width must not exceed the 8
// bytes of buf, and a value with more digits than the width loses its leading ones.
void AppendPadded(std::string& out, unsigned value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Reads exactly n decimal digits at text[pos...].
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

PseudoIso8601Time PseudoIso8601Time::Now() {
  // The clock's own tick differs between platforms, hence the cast to the nanoseconds of
  // TimePoint.
  return PseudoIso8601Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void PseudoIso8601Time::AppendJSON(std::string& out) const {
  using namespace std::chrono;
  out.push_back('"');
  if (!set_) {
    out.append("1-01-01T00:00:00.000Z");
    out.push_back('"');
    return;
  }
  // floor goes to the earlier day or second even before 1970, where a plain duration_cast would go
  // towards zero and leave a negative rest. Half a millisecond before the epoch gives second -1
  // and a rest of 999'500'000 ns, so 999 milliseconds.
  const auto day = floor<days>(time_);
  const year_month_day ymd{day};
  const auto second = floor<seconds>(time_);
  const auto in_day = duration_cast<seconds>(second - day).count();
  const auto millis = static_cast<unsigned>((time_ - second).count() / 1'000'000);

  char year[16];
  // to_chars writes no leading zeros, which gives the unpadded year.
  auto [end, ec] = std::to_chars(year, year + sizeof year, static_cast<int>(ymd.year()));
  (void)ec;
  out.append(year, end);
  out.push_back('-');
  AppendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendPadded(out, static_cast<unsigned>(in_day / 3600), 2);
  out.push_back(':');
  AppendPadded(out, static_cast<unsigned>(in_day / 60 % 60), 2);
  out.push_back(':');
  AppendPadded(out, static_cast<unsigned>(in_day % 60), 2);
  out.push_back('.');
  AppendPadded(out, millis, 3);
  out.append("Z\"");
}

std::string PseudoIso8601Time::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

std::string PseudoIso8601Time::String() const {
  std::string out = MarshalJSON();
  return out.substr(1, out.size() - 2);
}

errors::Result<PseudoIso8601Time> PseudoIso8601Time::Parse(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return errors::Errorf("cannot parse {:?} as RFC 3339 time", text); };
  int y, mo, d, h, mi, s;
  // The order of the tests matters: the size check comes before the first direct index into text.
  // The 20 characters are the 19 of date and time plus at least one for the zone.
  if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100'000'000 ns, so ".089123" adds up to 89'123'000. Digits after
      // the ninth are skipped without rounding.
      if (digits < 9) nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
  }
  std::int64_t offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // East of UTC is positive and is subtracted below: 05:06:07+01:00 gives 3600 and so 04:06:07
    // UTC. The sign has to be read before pos moves on.
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() refuses days such as February 30. A leap second written as 60 is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  // Nanoseconds in 64 bits reach from 1677 to 2262; stay clear of both ends.
  if (y < 1678 || y > 2261) {
    return errors::Errorf("time {:?} is outside the years 1678 to 2261", text);
  }
  // The year was checked as written; the offset can still move the instant by almost a day, which
  // the margin at both ends absorbs.
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos} -
                seconds{offset_seconds};
  return PseudoIso8601Time(t);
}

errors::Result<PseudoIso8601Time> PseudoIso8601Time::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return PseudoIso8601Time();
  // Without the size check a lone quote would pass as both first and last character. Escapes are
  // not decoded, so a string containing one fails in Parse.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return errors::Errorf("time must be a JSON string, got {}", raw);
  }
  return Parse(raw.substr(1, raw.size() - 2));
}

}  // namespace dpx::vantor::pseudotime
