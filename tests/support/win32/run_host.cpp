/*
 * Runs the host program as a child process and returns its exit status with everything it wrote.
 * RunHost builds one quoted command line and a merged environment block, sends the child's output
 * to two files in a temporary directory, waits without a time limit and then reads the files back.
 * Using files instead of pipes means that the child cannot block on a full pipe while nobody
 * reads.
 */
#include "tests/support/run_host.h"

#include "tests/support/win32/windows_api.h"

#include <map>

#include "tests/support/temp_dir.h"

namespace Vorn::Testing {

namespace {

// One argument as the C runtime's command-line parser takes it back: quoted,
// with quotes and the backslashes before them escaped.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so the run is held back until the next
    // character is known. One backslash and a quote become three backslashes and a quote; in a\b
    // the single one stays.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// This process's environment with `extra` ("NAME=value") set over it, as the
// sorted block CreateProcessW takes.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::map<std::wstring, std::wstring> variables;  // upper-cased name -> "NAME=value"
  const auto add = [&variables](const std::wstring& assignment) {
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\work", whose name
    // itself begins with an equals sign.
    const size_t equals = assignment.find(L'=', 1);
    if (equals == std::wstring::npos) {
      return;
    }
    std::wstring name = assignment.substr(0, equals);
    for (wchar_t& c : name) {
      c = static_cast<wchar_t>(towupper(c));
    }
    // Names differing only in case share one key, so a later assignment replaces the earlier one:
    // "Path=a" followed by "PATH=b" leaves only "PATH=b".
    variables[name] = assignment;
  };
  wchar_t* const block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    add(entry);
  }
  FreeEnvironmentStringsW(block);
  for (const std::string& assignment : extra) {
    add(Wide(assignment));
  }
  std::wstring result;
  for (const auto& [name, assignment] : variables) {
    result += assignment;
    result.push_back(L'\0');
  }
  result.push_back(L'\0');
  return result;
}

HANDLE Inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // The TRUE makes the handle inheritable; without it the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

HostRun RunHost(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment) {
  TempDir outputs;
  const std::string outPath = outputs / "out";
  const std::string errPath = outputs / "err";

  std::wstring commandLine = Quoted(Wide(VORN_HOST_PATH));
  for (const std::string& argument : arguments) {
    commandLine += L" " + Quoted(Wide(argument));
  }
  std::wstring block = EnvironmentBlock(environment);

  // Reading from NUL ends at once, so a child that reads its input does not wait for a console.
  const HANDLE input = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = Inheritable(Wide(outPath), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = Inheritable(Wide(errPath), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  HostRun run;
  // CreateProcessW may write into the command line, which is why it gets the string's own buffer.
  // CREATE_UNICODE_ENVIRONMENT tells it that the block is UTF-16.
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) {
      // A crash ends with its exception code (0xC0000005 and the like), not
      // a status the program chose.
      run.status = code >= 0xC0000000u ? -1 : static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // Closed before the files are read and before `outputs` removes its directory on return: these
  // handles were opened without delete sharing, so an open one would keep its file from being
  // deleted.
  CloseHandle(input);
  CloseHandle(out);
  CloseHandle(err);
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

}  // namespace Vorn::Testing
