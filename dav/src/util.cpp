#include "handler_impl.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace tarn::dav {

namespace {
// Indexed by tm_wday, where 0 is Sunday.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm utc(SystemTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  // The cast above truncates toward zero, which rounds times before 1970 up. Half a second before
  // the epoch gives s = 0, which is later than t, so s becomes -1 and the result is 23:59:59 on 31
  // December 1969.
  if (t.time_since_epoch().count() < 0 && std::chrono::system_clock::from_time_t(s) > t) --s;
  std::tm tm{};
  // The _r form fills the caller's struct instead of a shared static one, so threads can format
  // dates at once.
  gmtime_r(&s, &tm);
  return tm;
}
}  // namespace

std::string http_date(SystemTime t) {
  auto tm = utc(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string iso8601(SystemTime t) {
  auto tm = utc(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), which every current
// client sends.
std::optional<SystemTime> parse_http_date(std::string_view s) {
  if (s.size() != 29 || s[3] != ',' || s.substr(26) != "GMT") return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    auto v = parse_decimal<unsigned>(s.substr(pos, len));
    return v ? static_cast<int>(*v) : -1;
  };
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[static_cast<std::size_t>(i)]) tm.tm_mon = i;
  }
  int year = num(12, 4);
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  if (tm.tm_mday < 1 || tm.tm_mon < 0 || year < 1970 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0 || s[16] != ' ' || s[19] != ':' || s[22] != ':') {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  // Years up to 9999 pass above; the clock (nanoseconds on Linux) ends in
  // 2262, and a later date would wrap round to 1677 on the way in.
  using namespace std::chrono;
  std::time_t t = timegm(&tm);
  if (t > floor<seconds>(SystemTime::duration::max()).count()) return std::nullopt;
  return system_clock::from_time_t(t);
}

std::string_view content_type_for(std::string_view name) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"plist", "application/x-plist"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"bmp", "image/bmp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"dng", "image/x-adobe-dng"},
      {"mov", "video/quicktime"},
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"caf", "audio/x-caf"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"epub", "application/epub+zip"},
      {"ipa", "application/octet-stream"},
      {"sqlite", "application/vnd.sqlite3"},
      {"db", "application/vnd.sqlite3"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    auto ext = name.substr(dot + 1);
    char lower[16];
    if (ext.size() < sizeof lower) {
      for (std::size_t i = 0; i < ext.size(); ++i) {
        lower[i] = ascii_lower(ext[i]);
      }
      std::string_view l(lower, ext.size());
      for (const auto& t : kTypes) {
        if (t.ext == l) return t.type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace tarn::dav
