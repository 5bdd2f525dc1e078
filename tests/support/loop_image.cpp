/*
 * Makes an ext4 image with command line tools, attaches it to a loop device and mounts it. Mount
 * records the device and the mount point only as each step succeeds, and the destructor undoes
 * just what was recorded, in reverse order.
 */
#include "tests/support/loop_image.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace Vorn::Testing {

namespace {

bool Succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

LoopImage::~LoopImage() {
  if (!mountPoint.empty() && umount2(mountPoint.c_str(), 0) != 0) {
    // A busy mount is detached lazily. It must leave the tree before the folder member is
    // destroyed, since that removes everything below the folder.
    umount2(mountPoint.c_str(), MNT_DETACH);
  }
  if (!device.empty()) {
    Succeeds("losetup -d " + device + " 2>/dev/null");
  }
}

bool LoopImage::Mount(std::string& whyNot, unsigned megabytes) {
  if (geteuid() != 0) {
    whyNot = "needs root to mount an ext4 image";
    return false;
  }
  const std::string image = folder / "ext4.img";
  if (!Succeeds("truncate -s " + std::to_string(megabytes) + "M " + Quoted(image) +
                " && mkfs.ext4 -q -F " + Quoted(image) + " >/dev/null 2>&1")) {
    whyNot = "cannot make an ext4 image (mkfs.ext4)";
    return false;
  }
  FILE* attach = popen(("losetup --find --show " + Quoted(image) + " 2>/dev/null").c_str(), "r");
  if (attach != nullptr) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, attach) != nullptr) {
      device = line;
      // The tool ends its output with a newline, which would make the device name useless to
      // mount.
      while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) {
        device.pop_back();
      }
    }
    pclose(attach);
  }
  // Covers a failed popen and a failed losetup alike, as both leave the name empty.
  if (device.empty()) {
    whyNot = "cannot attach a loop device (losetup)";
    return false;
  }
  const std::string point = folder / "mnt";
  std::filesystem::create_directories(point);
  if (mount(device.c_str(), point.c_str(), "ext4", 0, nullptr) != 0) {
    whyNot = "cannot mount the ext4 image";
    return false;
  }
  mountPoint = point;
  return true;
}

}  // namespace Vorn::Testing
