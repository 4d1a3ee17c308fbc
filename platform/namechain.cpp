// Name chains.
#include "platform/namechain.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/util.h"

namespace {
constinit std::atomic<char> g_separator{'|'};

constexpr size_t k_max_rendered = 256;  // longest strict name
constexpr size_t k_max_text = 255;      // longest rendering namechain_to_text gives
}  // namespace

char namechain_separator() noexcept { return g_separator.load(std::memory_order_relaxed); }

void namechain_set_separator(char sep) noexcept { g_separator.store(sep, std::memory_order_relaxed); }

namechain_t *namechain_new(namechain_t *parent, const char *name, bool strict) noexcept {
  if (!name) return nullptr;
  const size_t len = strnlen(name, 256);
  if (len >= 256) return nullptr;
  if (strict) {
    if (len == 0 || memchr(name, namechain_separator(), len)) return nullptr;
    const size_t total = parent ? namechain_length(parent) + 1 + len : len;
    if (total > k_max_rendered) return nullptr;
  }
  const size_t bytes = std::max(sizeof(namechain_t), offsetof(namechain_t, name) + len + 1);
  void *mem = ::operator new(bytes, std::nothrow);
  if (!mem) return nullptr;
  auto *seg = new (mem) namechain_t{parent, static_cast<uint8_t>(len), {}};
  memcpy(seg->name, name, len);
  seg->name[len] = '\0';
  return seg;
}

void namechain_free(namechain_t *seg) noexcept {
  if (!seg) return;
  seg->~namechain_t();
  ::operator delete(seg);
}

size_t namechain_length(const namechain_t *chain) noexcept {
  if (!chain) return 0;
  size_t n = chain->length;
  for (const namechain_t *s = chain->parent; s; s = s->parent) n += 1 + s->length;
  return n;
}

char *namechain_write(char *end, const namechain_t *chain) noexcept {
  const char sep = namechain_separator();
  for (const namechain_t *s = chain; s; s = s->parent) {
    if (s != chain) *--end = sep;
    end -= s->length;
    memcpy(end, s->name, s->length);
  }
  return end;
}

bool namechain_match(const namechain_t *chain, const char *begin, const char *end) noexcept {
  if (!chain || !begin || !end || end < begin) return false;
  const char sep = namechain_separator();
  size_t room = static_cast<size_t>(end - begin);
  for (const namechain_t *s = chain; s; s = s->parent) {
    if (s != chain) {
      if (room < 1 || *--end != sep) return false;
      --room;
    }
    if (room < s->length) return false;
    end -= s->length;
    room -= s->length;
    if (memcmp(end, s->name, s->length) != 0) return false;
  }
  return true;
}

const char *namechain_to_text(const namechain_t *chain) noexcept {
  const size_t len = namechain_length(chain);
  if (!chain || len > k_max_text) return "";
  char *block = text_ring_alloc(len + 1);
  if (!block) return "";
  namechain_write(block + len, chain);
  return block;
}
