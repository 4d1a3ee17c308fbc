// The handler std::terminate calls, in place of the C++ runtime's verbose one:
// that one names the exception's type through the demangler, which the static
// runtime would otherwise add to the program (some 45 KB) for a line that our
// code, throwing nothing, should never print.
#include <unistd.h>

#include <cstdlib>

namespace __gnu_cxx {
[[noreturn]] void __verbose_terminate_handler() {
  static constexpr char k_text[] = "terminate called\r\n";
  (void)!::write(STDERR_FILENO, k_text, sizeof k_text - 1);
  std::abort();
}
}  // namespace __gnu_cxx
