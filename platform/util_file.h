// Whole-file reading and JSON file loading, shared by the daemon and the tools.
// Messages are untagged: "function: text".
#pragma once

#include "platform/json.h"

#include <cstddef>

// The largest file read whole: far above any configuration the board holds,
// far below what would exhaust its memory.
inline constexpr size_t FILE_TEXT_MAX = size_t{8} << 20;

// The whole file as a malloc'd NUL-terminated text that the caller frees, or
// none. silent suppresses only the message of a failed open; anything but a
// regular file, a file above FILE_TEXT_MAX bytes and a file holding a NUL
// byte are refused with a line naming the file.
char *read_file_to_text(const char *path, bool silent) noexcept;

// The parsed file, owned by the caller, or none. silent suppresses only the
// message of an unreadable file; a parse error is always reported. The
// daemon's files are parsed with JSON_ITEM_LIMIT nodes at most and refuse
// numbers beyond the double range; the tools pass JSON_NO_ITEM_LIMIT and
// allow_infinite (see json_parse_opts).
json_item_t *load_json_file(const char *path, bool silent, int item_limit = JSON_ITEM_LIMIT,
                            bool allow_infinite = false) noexcept;
