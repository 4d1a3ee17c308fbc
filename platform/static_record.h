// Holder of a component's process-wide state record: constant-initialised
// (usable before any constructor runs) and never destroyed, since detached
// threads and late callers may still reach it while the process ends, and
// records still linked into it at exit must not trip the link destructors.
#pragma once

template <class T>
union static_record_t {
  T value;
  constexpr static_record_t() : value() {}
  ~static_record_t() {}
};
