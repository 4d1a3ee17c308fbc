// Whole-file reading and JSON file loading, shared by the daemon and the tools.
// Messages are untagged: "function: text".
#pragma once

#include "platform/json.h"

// The whole file as a malloc'd NUL-terminated text that the caller frees, or
// none. silent suppresses only the message of a failed open; a file holding a
// NUL byte is refused.
char *read_file_to_text(const char *path, bool silent) noexcept;

// The parsed file, owned by the caller, or none. silent suppresses only the
// message of an unreadable file; a parse error is always reported. The
// daemon's files are parsed with JSON_ITEM_LIMIT nodes at most; the tools
// pass JSON_NO_ITEM_LIMIT.
json_item_t *load_json_file(const char *path, bool silent,
                            int item_limit = JSON_ITEM_LIMIT) noexcept;
