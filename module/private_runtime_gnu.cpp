// The module carries its own copy of the GNU C++ runtime. That runtime keeps
// an emergency buffer for exceptions thrown when memory is short, taken from
// malloc when the module is loaded. Nothing in the runtime releases it when the
// module is unloaded, so it would stay behind, unreachable, in the host's heap
// after every unload. This file is linked only into builds that carry that
// runtime.
namespace __gnu_cxx {
void __freeres();
}

namespace {

__attribute__((destructor)) void ReleasePrivateRuntime() { __gnu_cxx::__freeres(); }

}  // namespace
