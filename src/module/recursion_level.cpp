#include "module/recursion_level.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zemo::module {

namespace {

using EnterRecursiveCall = int (*)(const char*);
using LeaveRecursiveCall = void (*)();

// What the interpreter exports beyond 3.8's stable ABI, or null where it does not. A direct
// reference would keep the module from loading on 3.8, so each is looked up by name: on ELF
// systems as a weak reference, which the loader leaves null when nothing defines it (under
// other names here, since the headers of some versions define these names as macros); on
// Windows in python3.dll, the stable ABI's library.
struct LaterAbi {
  EnterRecursiveCall enter_recursive_call;  // 3.9
  LeaveRecursiveCall leave_recursive_call;  // 3.9
};

#if defined(_WIN32)

LaterAbi find_later_abi() noexcept {
  const HMODULE python = GetModuleHandleW(L"python3.dll");
  if (python == nullptr) return {};
  const auto find = [python](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(python, name));
  };
  return {reinterpret_cast<EnterRecursiveCall>(find("Py_EnterRecursiveCall")),
          reinterpret_cast<LeaveRecursiveCall>(find("Py_LeaveRecursiveCall"))};
}

const LaterAbi& later_abi() noexcept {
  static const LaterAbi abi = find_later_abi();
  return abi;
}

#else

extern "C" {
int zemo_py_enter_recursive_call(const char*) __asm__("Py_EnterRecursiveCall")
    __attribute__((weak));
void zemo_py_leave_recursive_call() __asm__("Py_LeaveRecursiveCall") __attribute__((weak));
}

LaterAbi later_abi() noexcept {
  return {&zemo_py_enter_recursive_call, &zemo_py_leave_recursive_call};
}

#endif

}  // namespace

RecursionLevel::RecursionLevel(const char* where) noexcept : state_(State::uncounted) {
  const auto abi = later_abi();
  if (abi.enter_recursive_call == nullptr || abi.leave_recursive_call == nullptr) return;
  state_ = abi.enter_recursive_call(where) == 0 ? State::entered : State::refused;
}

RecursionLevel::~RecursionLevel() {
  if (state_ == State::entered) later_abi().leave_recursive_call();
}

}  // namespace zemo::module
