#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace Vorn::Testing {

// A small ext4 file system of the test's own: an image file in a temporary
// folder, attached to a loop device and mounted below that folder. Tests that
// mark a whole file system mark this one, never the file system the machine
// and everyone else runs on. Needs root; unmounted and detached when the
// object goes.
class LoopImage {
 public:
  LoopImage() = default;
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  // Makes and mounts an image of `megabytes`. False with `whyNot` when this
  // machine or user cannot (no root, no loop devices, no mkfs.ext4).
  bool Mount(std::string& whyNot, unsigned megabytes = 64);
  // The mount point.
  const std::string& Path() const { return mountPoint; }

 private:
  TempDir folder;
  std::string device;      // "/dev/loopN" once attached
  std::string mountPoint;  // set once mounted
};

}  // namespace Vorn::Testing
