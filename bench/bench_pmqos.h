// Holds the kernel's CPU latency request at 0 for a bench run, as latency
// testers do: on hosts whose idle CPUs sleep deeply (a virtual machine halts
// them), waking a thread otherwise costs tens of microseconds of the host's
// idle exit, which would drown the figures of the code under test. Needs
// write access to /dev/cpu_dma_latency (root); without it nothing is held.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

struct bench_pmqos {
  int fd = -1;
  bench_pmqos() noexcept {
    fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const int32_t zero = 0;
    if (fd >= 0 && write(fd, &zero, sizeof zero) != sizeof zero) {
      close(fd);
      fd = -1;
    }
  }
  ~bench_pmqos() {
    if (fd >= 0) close(fd);
  }
  bench_pmqos(const bench_pmqos &) = delete;
  bench_pmqos &operator=(const bench_pmqos &) = delete;
  bool held() const noexcept { return fd >= 0; }
};
