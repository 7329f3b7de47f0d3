// The interpreter's own text copy. It lives in a namespace so that it never collides with the
// C library's declaration of the same name; call it as vorx::strdup.
#pragma once

namespace vorx {

// A zero-filled heap copy of s (length + 1 bytes); null gives null.
[[nodiscard]] char* strdup(const char* s);

} // namespace vorx
