#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/handles/unique_handle.h"

// Owners of the POSIX handles: file descriptors, directory streams and pipes.
// Header-only; the host tool uses them too.
namespace Tarnel::Posix {

struct DescriptorTraits {
  using Handle = int;
  static constexpr int kNone = -1;
  // The descriptor goes even when close reports an error, so it is never
  // retried; durability comes from a sync, not from close.
  static void Release(int descriptor) { close(descriptor); }
};

struct DirectoryStreamTraits {
  using Handle = DIR*;
  static constexpr DIR* kNone = nullptr;
  // Also closes the descriptor the stream was opened on (fdopendir).
  static void Release(DIR* stream) { closedir(stream); }
};

using Descriptor = Utils::UniqueHandle<DescriptorTraits>;
using DirectoryStream = Utils::UniqueHandle<DirectoryStreamTraits>;

// Both ends of a pipe, each owned.
struct Pipe {
  Descriptor read;
  Descriptor write;

  // Makes a new pipe with `flags` (O_CLOEXEC, O_NONBLOCK) in place of the one
  // held; false (errno set) when none could be made, leaving both ends closed.
  [[nodiscard]] bool Open(int flags) {
    int ends[2];
    if (pipe2(ends, flags) != 0) {
      read.Reset();
      write.Reset();
      return false;
    }
    read.Reset(ends[0]);
    write.Reset(ends[1]);
    return true;
  }
};

}  // namespace Tarnel::Posix
