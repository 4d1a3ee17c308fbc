// Compiles arbitrary text as a relay rule with and without folding: both must
// agree on success and, when it compiles, on the value for every value set.
#include <cstdint>
#include <cstring>
#include <string>

#include "network/expr.h"
#include "network/fwrule.h"
#include "fuzz_util.h"

namespace {

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  expr_node_t *plain = expr_compile(text.c_str(), fwrule_relay_names, FWRULE_RELAY_VARS, false);
  expr_node_t *folded = expr_compile(text.c_str(), fwrule_relay_names, FWRULE_RELAY_VARS, true);
  fuzz_check((plain == nullptr) == (folded == nullptr));
  if (plain) {
    fuzz_check(expr_depth(folded) <= expr_depth(plain));
    fuzz_check(expr_depth(plain) <= EXPR_COMPILE_DEPTH_MAX);
    int64_t values[FWRULE_RELAY_VARS];
    const int64_t picks[] = {0, 1, -1, 2, 63, 64, INT64_MIN, INT64_MAX, 12, 1000};
    for (unsigned round = 0; round < 8; ++round) {
      for (int i = 0; i < FWRULE_RELAY_VARS; ++i) values[i] = picks[(round * 7 + i * 3) % 10];
      fuzz_check(expr_eval(plain, values, EXPR_COMPILE_DEPTH_MAX) ==
             expr_eval(folded, values, EXPR_COMPILE_DEPTH_MAX));
    }
  } else {
    fuzz_check(strlen(expr_last_error()) < 256);
  }
  expr_free(plain);
  expr_free(folded);
  return 0;
}
