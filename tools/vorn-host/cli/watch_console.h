#pragma once

#include <mutex>
#include <string>

#include "tools/vorn-host/watch/watch_events.h"

namespace Vorn::HostTool {

// Prints what a watch reports, one line an event on standard output, as the
// events come from the watch's threads. The paths in them are named by
// whoever writes below the watched folders: every line is shown escaped, so
// that none breaks the line or sends the terminal a command.
class WatchConsole final : public WatchSink {
 public:
  // With `json`, an incident's alert is one JSON line, for a SIEM; the store
  // is named in the commands an alert gives.
  explicit WatchConsole(std::string store = std::string(), bool json = false)
      : storeDirectory(std::move(store)), alertsAsJson(json) {}

  void Started(const WatchStarted& started) override;
  void FileHandled(const WatchedFile& file) override;
  void Noticed(const WatchNotice& notice) override;

  // The closing line's text, without "summary: ".
  static std::string SummaryText(const WatchSummary& summary);

 private:
  void Line(const std::string& line);

  void Alert(const WatchNotice& notice);

  const std::string storeDirectory;
  const bool alertsAsJson;
  std::mutex mutex;  // one line at a time
};

}  // namespace Vorn::HostTool
