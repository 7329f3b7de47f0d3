// Printer output: a stream or a growing heap text, and the JSON and UTF-8 escapes.
#include "mpc_out.h"

#include <cstdlib>
#include <cstring>

#include "mpc_internal.h"

namespace mpc_impl {

// Collects printed bytes in a stream or in a growing heap buffer, and escapes text for JSON on the
// way. Numbers, spaces and JSON text all go through put(), the one place that writes or grows. If
// growing fails, put() frees the text and sets lost_, after which later writes are dropped and
// take() and copy() give null. take() hands the buffer over, so this destructor frees just what
// was not taken, and a stream is left open.
text_out::~text_out() {
    std::free(text_);
}

void text_out::put(std::string_view s) noexcept {
    if (file_ != nullptr) {
        std::fwrite(s.data(), 1, s.size(), file_);
        return;
    }
    if (lost_) {
        return;
    }
    // The extra 1 is for the terminator, which length_ leaves out: with 250 bytes held, 10 more
    // need 261, so a room of 256 becomes 512.
    if (length_ + s.size() + 1 > room_) {
        // Doubling keeps a long text linear in its length.
        std::size_t room = room_ == 0 ? 256 : room_;
        while (room < length_ + s.size() + 1) {
            room *= 2;
        }
        char* grown = static_cast<char*>(mpc_heap_realloc(text_, room));
        if (grown == nullptr) {
            std::free(text_);
            // Cleared so that the destructor does not free the same block again.
            text_ = nullptr;
            lost_ = true;
            return;
        }
        text_ = grown;
        room_ = room;
    }
    std::memcpy(text_ + length_, s.data(), s.size());
    length_ += s.size();
    text_[length_] = '\0';
}

void text_out::put_number(long n) noexcept {
    // The longest 64-bit value has 20 characters with its sign, so it fits with the terminator.
    char digits[24];
    const int k = std::snprintf(digits, sizeof digits, "%ld", n);
    put(std::string_view(digits, static_cast<std::size_t>(k)));
}

void text_out::put_spaces(std::size_t n) noexcept {
    static constexpr std::string_view spaces = "                                ";
    while (n > 0) {
        const std::size_t k = n < spaces.size() ? n : spaces.size();
        put(spaces.substr(0, k));
        n -= k;
    }
}

char* text_out::take() noexcept {
    if (file_ != nullptr || lost_) {
        return nullptr;
    }
    // Nothing was written, which is an empty text and not a failure.
    if (text_ == nullptr) {
        return mpc_heap_text("");
    }
    char* t = text_;
    text_ = nullptr;
    // Length and room go back to zero together, so a later put() starts a new buffer.
    length_ = room_ = 0;
    return t;
}

char* text_out::copy() const noexcept {
    if (file_ != nullptr || lost_) {
        return nullptr;
    }
    return mpc_heap_text(text_ != nullptr ? text_ : "");
}

std::size_t utf8_length(std::string_view s) noexcept {
    if (s.empty()) {
        return 0;
    }
    const auto b = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    // The second byte's range depends on the first (no overlong forms, no surrogates, nothing past
    // U+10FFFF); every later byte is 80 to BF.
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size is tested first, so b(1) and the loop below stay inside s.
    if (s.size() < n || b(1) < lo || b(1) > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (b(k) < 0x80 || b(k) > 0xbf) {
            return 0;
        }
    }
    return n;
}

void put_json_text(text_out& out, std::string_view s) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain = 0; // start of the run of bytes that go out as they are
    const auto flush = [&](std::size_t k) { out.put(s.substr(plain, k - plain)); };
    std::size_t k = 0;
    while (k < s.size()) {
        const auto c = static_cast<unsigned char>(s[k]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            ++k;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_length(s.substr(k));
            if (n > 0) {
                // A well-formed sequence joins the plain run and is written with it later.
                k += n;
                continue;
            }
        }
        flush(k);
        switch (c) {
        case '"': out.put("\\\""); break;
        case '\\': out.put("\\\\"); break;
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        case '\b': out.put("\\b"); break;
        case '\f': out.put("\\f"); break;
        default: {
            const char e[6] = {
                '\\', 'u', c >= 0x80 ? 'd' : '0', c >= 0x80 ? 'c' : '0', hex[c >> 4], hex[c & 15]};
            out.put(std::string_view(e, 6));
        }
        }
        plain = ++k;
    }
    flush(k);
}

} // namespace mpc_impl
