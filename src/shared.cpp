// The interpreter's own text copy: every owned text of the values and environments comes from here.
#include "shared.h"

#include <cstdlib>
#include <cstring>

namespace vorx {

char* strdup(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(s);
    auto* copy = static_cast<char*>(std::calloc(length + 1, 1));
    if (copy != nullptr) {
        std::memcpy(copy, s, length);
    }
    return copy;
}

} // namespace vorx
