#pragma once

#include <string>
#include <string_view>

// What vorn-host prints: exit statuses, the text of a command kept so that it
// can be sent to another process, and names shown so that none can forge a
// line or command the terminal.
namespace Vorn::HostTool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitEventFailed = 1;
inline constexpr int kExitUsage = 2;

// What a command prints, kept so that it can be sent to another process.
struct Output {
  std::string out;
  std::string err;
  void Print(const char* format, ...) __attribute__((format(VORN_PRINTF_ARCHETYPE, 2, 3)));
  void PrintError(const char* format, ...) __attribute__((format(VORN_PRINTF_ARCHETYPE, 2, 3)));
};

// `text`, a file's name or path (which whoever named the file chose), as it is
// printed for people: control characters, the C1 controls and bytes that are
// no UTF-8 become \n, \t, \r or \xHH, so that a name can neither break a
// line of the output in two nor send the terminal a command. A backslash is
// doubled unless a printable ASCII character that begins no escape follows
// it, so that no two names are shown alike, while the backslashes that
// separate the folders of Windows paths mostly stay as they are.
std::string Shown(std::string_view text);

}  // namespace Vorn::HostTool
