// Name chains: an object name stored as segments whose parents are shared, so
// the members of a structured view cost only their last segment. A chain is
// rendered from its top segment to its leaf, joined by the process-wide
// separator byte ('|' unless the application sets another at start).
#pragma once

#include <cstddef>
#include <cstdint>

// One segment, allocated with its characters behind the record. Whoever
// creates a segment frees it (namechain_free); parents outlive their children.
struct namechain_t {
  namechain_t *parent;  // nullptr for a top segment
  uint8_t length;       // characters of this segment, 0..255
  char name[1];         // `length` characters and a NUL (the allocation holds them)
};

// The separator byte; set it during start-up, before names are built.
char namechain_separator() noexcept;
void namechain_set_separator(char sep) noexcept;

// New segment under parent (nullptr for a top segment), or nullptr: the name
// must be shorter than 256 bytes; in strict mode also non-empty, free of the
// separator, and the rendered chain with it at most 256 characters. nullptr
// also when memory runs out. Prints nothing.
namechain_t *namechain_new(namechain_t *parent, const char *name, bool strict) noexcept;
// Frees one segment (not its parents). nullptr is ignored.
void namechain_free(namechain_t *seg) noexcept;

// Characters of the rendering: the segment lengths plus one separator between
// each two. 0 for no chain.
size_t namechain_length(const namechain_t *chain) noexcept;
// Writes the rendering so that it ends just before end (no NUL); the caller
// provides namechain_length(chain) bytes before end. Returns its first byte.
char *namechain_write(char *end, const namechain_t *chain) noexcept;
// True when the text [begin, end) ends with the chain's rendering, compared
// segment by segment from the leaf with the separator between segments. Never
// reads before begin. False for missing arguments. For an exact match the
// caller also compares the lengths.
bool namechain_match(const namechain_t *chain, const char *begin, const char *end) noexcept;
// The rendering as a NUL-terminated text in a transient ring block
// (text_ring_alloc); "" for no chain or a rendering over 255 characters.
const char *namechain_to_text(const namechain_t *chain) noexcept;
