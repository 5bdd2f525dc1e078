// A program that crashes on purpose (an access violation), or with argument
// "exit N" ends normally with status N: the run under the emulator checks
// that a crashing test program fails and that exit codes come through.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) {
    return std::atoi(argv[2]);
  }
  std::puts("crash probe: writing to an address no process has");
  std::fflush(stdout);
  // Not null: Wine maps the lowest page of a process. A non-canonical
  // address faults on every x86-64 system.
  int* volatile nowhere = reinterpret_cast<int*>(uintptr_t{0xdead000000000000u});
  *nowhere = 1;
  std::puts("crash probe: still running");
  return 0;
}
