// Include in exactly one file of a test program: its allocations then go
// through malloc, and setting g_fail_nothrow_new makes every non-throwing
// operator new fail, so a test can walk the out-of-memory paths of records
// allocated with new (std::nothrow).
#pragma once

#include <cstdlib>
#include <new>

inline bool g_fail_nothrow_new = false;

// GCC takes the free of these replacements for a mismatch with new; they
// pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(size_t n) {
  if (void *p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return g_fail_nothrow_new ? nullptr : malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
