// Slot pages: a typed allocator of records that never move, kept on private
// anonymous 4096-byte mappings. A page holds as many records as fit
// (computed from sizeof, never written by hand); pages are mapped as the
// slot range grows, up to a fixed number of slots, and unmapped as it
// shrinks. The lowest free slot is reused first, so the top of the range
// drains and whole pages go back without moving a live record.
//
// Not locked: the owner guards its pool with its own lock. The pool record
// is a plain aggregate that is constant-initialised (it may live in a
// static_record_t); page_pool_clear returns it to that state.
#pragma once

#include <sys/mman.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

inline constexpr size_t PAGE_POOL_PAGE_SIZE = 4096;

// Records per page for a record type.
template <class T>
inline constexpr uint32_t page_pool_per_page = static_cast<uint32_t>(PAGE_POOL_PAGE_SIZE / sizeof(T));

// Up to MaxSlots records of T. Slots 0..used-1 have been handed out; the free
// ones among them are marked in free_bits (one bit a slot) and free_summary
// (one bit a word of free_bits).
template <class T, uint32_t MaxSlots>
struct page_pool_t {
  static constexpr uint32_t per_page = page_pool_per_page<T>;
  static_assert(per_page >= 1, "a record larger than a page");
  static_assert(alignof(T) <= PAGE_POOL_PAGE_SIZE);
  static_assert(MaxSlots >= 1 && MaxSlots <= (1u << 30));
  static constexpr uint32_t max_slots = MaxSlots;
  static constexpr uint32_t page_refs = (MaxSlots + per_page - 1) / per_page;
  static constexpr uint32_t free_words = (MaxSlots + 31) / 32;

  uint32_t used = 0;
  uint32_t free_count = 0;
  uint32_t free_bits[free_words]{};
  uint32_t free_summary[(free_words + 31) / 32]{};
  T *pages[page_refs]{};
};

namespace page_pool_detail {

template <class P>
inline bool is_free(const P *p, uint32_t slot) noexcept {
  return (p->free_bits[slot / 32] >> (slot % 32)) & 1u;
}

template <class P>
inline void mark_free(P *p, uint32_t slot) noexcept {
  const uint32_t w = slot / 32;
  p->free_bits[w] |= 1u << (slot % 32);
  p->free_summary[w / 32] |= 1u << (w % 32);
  ++p->free_count;
}

template <class P>
inline void unmark_free(P *p, uint32_t slot) noexcept {
  const uint32_t w = slot / 32;
  p->free_bits[w] &= ~(1u << (slot % 32));
  if (p->free_bits[w] == 0) p->free_summary[w / 32] &= ~(1u << (w % 32));
  --p->free_count;
}

// The lowest free slot; there must be one.
template <class P>
inline uint32_t lowest_free(const P *p) noexcept {
  for (uint32_t i = 0;; ++i) {
    if (p->free_summary[i] == 0) continue;
    const uint32_t w = i * 32 + static_cast<uint32_t>(__builtin_ctz(p->free_summary[i]));
    return w * 32 + static_cast<uint32_t>(__builtin_ctz(p->free_bits[w]));
  }
}

}  // namespace page_pool_detail

// The record in a slot below `used`, free or not (no check).
template <class T, uint32_t N>
inline T *page_pool_at(page_pool_t<T, N> *pool, uint32_t slot) noexcept {
  return &pool->pages[slot / pool->per_page][slot % pool->per_page];
}

// The record in a slot in use, or none.
template <class T, uint32_t N>
inline T *page_pool_get(page_pool_t<T, N> *pool, uint32_t slot) noexcept {
  if (slot >= pool->used || page_pool_detail::is_free(pool, slot)) return nullptr;
  return page_pool_at(pool, slot);
}

// The slot of a record of the pool (a walk over the mapped pages), or -1.
template <class T, uint32_t N>
inline int page_pool_slot_of(const page_pool_t<T, N> *pool, const T *rec) noexcept {
  const uint32_t pages = (pool->used + pool->per_page - 1) / pool->per_page;
  for (uint32_t p = 0; p < pages; ++p) {
    const auto first = reinterpret_cast<uintptr_t>(pool->pages[p]);
    const auto at = reinterpret_cast<uintptr_t>(rec);
    if (at >= first && at < first + pool->per_page * sizeof(T)) {
      const uint32_t slot = p * pool->per_page + static_cast<uint32_t>((at - first) / sizeof(T));
      return slot < pool->used ? static_cast<int>(slot) : -1;
    }
  }
  return -1;
}

// Records alive.
template <class T, uint32_t N>
inline uint32_t page_pool_count(const page_pool_t<T, N> *pool) noexcept {
  return pool->used - pool->free_count;
}

// Pages mapped.
template <class T, uint32_t N>
inline uint32_t page_pool_pages(const page_pool_t<T, N> *pool) noexcept {
  return (pool->used + pool->per_page - 1) / pool->per_page;
}

// A value-initialised record in the lowest free slot, or in a new slot at
// the top (mapping a page when the slot opens one). Returns the slot and
// sets *out; -ENOSPC when all MaxSlots are in use, -errno when the mapping
// failed (nothing changed then).
template <class T, uint32_t N>
[[nodiscard]] int page_pool_alloc(page_pool_t<T, N> *pool, T **out) noexcept {
  static_assert(noexcept(T()), "records are built without throwing");
  uint32_t slot;
  if (pool->free_count != 0) {
    slot = page_pool_detail::lowest_free(pool);
    page_pool_detail::unmark_free(pool, slot);
  } else {
    if (pool->used >= N) return -ENOSPC;
    slot = pool->used;
    T *&page = pool->pages[slot / pool->per_page];
    if (page == nullptr) {
      void *m = mmap(nullptr, PAGE_POOL_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) return -errno;
      page = static_cast<T *>(m);
    }
    ++pool->used;
  }
  *out = new (page_pool_at(pool, slot)) T();
  return static_cast<int>(slot);
}

// Ends the life of the record in a slot in use; the slot range then shrinks
// from the top past every free slot, and a page whose first slot leaves the
// range is unmapped.
template <class T, uint32_t N>
void page_pool_free(page_pool_t<T, N> *pool, uint32_t slot) noexcept {
  assert(slot < pool->used && !page_pool_detail::is_free(pool, slot));
  page_pool_at(pool, slot)->~T();
  page_pool_detail::mark_free(pool, slot);
  while (pool->used > 0 && page_pool_detail::is_free(pool, pool->used - 1)) {
    page_pool_detail::unmark_free(pool, pool->used - 1);
    --pool->used;
    if (pool->used % pool->per_page == 0) {
      T *&page = pool->pages[pool->used / pool->per_page];
      munmap(page, PAGE_POOL_PAGE_SIZE);
      page = nullptr;
    }
  }
}

// Ends the life of every record still in use and unmaps every page; the
// pool is empty and pristine afterwards. The owner unlinks what it must first.
template <class T, uint32_t N>
void page_pool_clear(page_pool_t<T, N> *pool) noexcept {
  for (uint32_t slot = 0; slot < pool->used; ++slot) {
    if (!page_pool_detail::is_free(pool, slot)) page_pool_at(pool, slot)->~T();
  }
  for (T *&page : pool->pages) {
    if (page != nullptr) munmap(page, PAGE_POOL_PAGE_SIZE);
    page = nullptr;
  }
  for (uint32_t &w : pool->free_bits) w = 0;
  for (uint32_t &w : pool->free_summary) w = 0;
  pool->free_count = 0;
  pool->used = 0;
}
