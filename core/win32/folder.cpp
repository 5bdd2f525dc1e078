#include "core/win32/folder.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace Tarnel::Win32 {

namespace {

// The native name of `name`, which the string keeps; false when it is too
// long for one.
bool NativeName(const std::wstring& name, UNICODE_STRING& native) {
  const size_t bytes = name.size() * sizeof(wchar_t);
  if (bytes > 0xFFFE) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  native.Buffer = const_cast<PWSTR>(name.c_str());
  native.Length = static_cast<USHORT>(bytes);
  native.MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

bool Succeeded(NTSTATUS status) {
  if (status < 0) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  return true;
}

}  // namespace

HANDLE OpenInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share,
                    DWORD disposition, DWORD options) {
  UNICODE_STRING native{};
  if (!NativeName(name, native)) {
    return INVALID_HANDLE_VALUE;
  }
  // Names are told apart without regard to case, as by CreateFileW.
  OBJECT_ATTRIBUTES object{};
  InitializeObjectAttributes(&object, &native, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK done{};
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS status =
      NtCreateFile(&opened, access | SYNCHRONIZE, &object, &done, nullptr, FILE_ATTRIBUTE_NORMAL,
                   share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return Succeeded(status) ? opened : INVALID_HANDLE_VALUE;
}

bool RenameIntoFolder(HANDLE file, HANDLE folder, const std::wstring& name) {
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::string buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes + sizeof(wchar_t), '\0');
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = folder;
  rename->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(rename->FileName, name.c_str(), bytes);
  IO_STATUS_BLOCK done{};
  return Succeeded(NtSetInformationFile(file, &done, rename, static_cast<ULONG>(buffer.size()),
                                        FileRenameInformation));
}

DWORD AttributesOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(handle, &information) ? information.dwFileAttributes
                                                          : INVALID_FILE_ATTRIBUTES;
}

}  // namespace Tarnel::Win32
