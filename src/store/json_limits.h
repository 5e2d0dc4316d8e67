// Bounds for JSON that comes from outside (update manifests): a text above a size, or
// nested deeper than a depth, is refused before any value is built from it.
#pragma once

#include <cstddef>
#include <string_view>

#include "store/json_text.h"
#include "store/result.h"

namespace quenby::store {

// The deepest nesting of arrays and objects in a JSON text (0 for a scalar), counted without
// parsing: brackets inside strings do not count. Counting stops once `limit` is passed, so the
// answer is then `limit + 1`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// parse_json_text, after refusing a text longer than `max_bytes` or nested deeper than
// `max_depth`.
Result<Json> parse_json_bounded(std::string_view text, std::size_t max_bytes, std::size_t max_depth);

}  // namespace quenby::store
