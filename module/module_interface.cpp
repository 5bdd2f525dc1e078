#include "host/module_interface.h"

#include "module/allocator.h"

namespace Vorn::Module {

bool Interface::IsReady1() { return true; }

bool Interface::IsReady2() { return false; }

bool Interface::IsReady3() { return false; }

bool Interface::Reserved14() { return false; }

void* Interface::Destroy(uint32_t flags) {
  this->~Interface();
  if ((flags & 1u) != 0) {
    FreeBlock(this);
  }
  return this;
}

}  // namespace Vorn::Module
