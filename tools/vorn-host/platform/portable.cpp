// What the host needs of the platform that every platform does alike.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

// Gathers the chunks in a string of its own and moves them out at the end, so `text` keeps its old
// value when the read fails halfway. `missing` comes from ReadFileChunks unchanged.
bool ReadTextFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  std::string content;
  if (!ReadFileChunks(
          path,
          [&content](const char* data, size_t size) {
            content.append(data, size);
            return true;
          },
          missing, error)) {
    error = "cannot read " + path + ": " + error;
    return false;
  }
  text = std::move(content);
  return true;
}

namespace {

bool LocalSecondsOf(int year, int month, int day, int hour, int minute, int second,
                    int64_t& seconds) {
  tm local{};
  // tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // the zone's own rule for that day
  const time_t time = mktime(&local);
  if (time == static_cast<time_t>(-1)) {
    return false;
  }
  seconds = static_cast<int64_t>(time);
  return true;
}

}  // namespace

bool SecondsOfCivilTime(int year, int month, int day, int hour, int minute, int second, bool utc,
                        int64_t& seconds) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it picks an entry of kDays; a month of 0 or 13 would read outside
  // the table. Second 60 passes, for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return false;
  }
  if (utc) {
    // Days since 1970 of a date of the proleptic Gregorian calendar.
    const int y = year - (month <= 2 ? 1 : 0);
    // Division rounds towards zero, so 399 is taken off a negative year first: year -1 gives era
    // -1 and yearOfEra 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    // Months count from March, which puts the leap day at the end of the year: 1 March is day 0, 1
    // January day 306.
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 1 January 1970 counts as year 1969: era 4, yearOfEra 369, dayOfEra 135080, and 584388 +
    // 135080 - 719468 is 0.
    const int64_t days = static_cast<int64_t>(era) * 146097 + dayOfEra - 719468;
    seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
  }
  return LocalSecondsOf(year, month, day, hour, minute, second, seconds);
}

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string IsoTimeText(int64_t nanoseconds) {
  const int64_t second = 1000000000;
  // Rounds down, also before 1970, so that the fraction is not negative: -1 gives second -1 and
  // fraction 999999999, shown as 1969-12-31T23:59:59.999999999Z.
  const int64_t seconds = nanoseconds / second - (nanoseconds % second < 0 ? 1 : 0);
  const int64_t fraction = nanoseconds - seconds * second;
  const std::chrono::sys_days day{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{seconds}})};
  const std::chrono::year_month_day date{day};
  const int64_t ofDay = seconds - std::chrono::sys_seconds{day}.time_since_epoch().count();
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(ofDay / 3600),
                static_cast<long long>(ofDay / 60 % 60), static_cast<long long>(ofDay % 60),
                static_cast<long long>(fraction));
  return text;
}

std::string LocalTimeText(int64_t seconds) {
  const tm local = LocalTimeOf(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Folds "." and ".." by the text alone, without looking at links. When the system cannot make the
// path absolute, it comes back as it was given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(FsPath(path), error);
  return error ? path : PathText(absolute.lexically_normal());
}

}  // namespace Vorn::HostTool
