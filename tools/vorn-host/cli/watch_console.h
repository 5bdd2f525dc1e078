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
  void Started(const WatchStarted& started) override;
  void FileHandled(const WatchedFile& file) override;
  void Noticed(const WatchNotice& notice) override;

  // The closing line's text, without "summary: ".
  static std::string SummaryText(const WatchSummary& summary);

 private:
  void Line(const std::string& line);

  std::mutex mutex;  // one line at a time
};

}  // namespace Vorn::HostTool
