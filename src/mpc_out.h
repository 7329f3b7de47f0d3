// Where the tree and trace printers write (a stream, or a heap text that grows), and the
// escapes they share. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace mpc_impl {

// A stream the caller owns (never closed here), or a heap text of its own. Running out of memory
// for the text loses it: every later write is dropped and take() gives null.
class text_out {
  public:
    explicit text_out(std::FILE* f) noexcept : file_(f) {}
    text_out() noexcept = default;
    text_out(const text_out&) = delete;
    text_out& operator=(const text_out&) = delete;
    ~text_out();

    void put(std::string_view s) noexcept;
    void put(char c) noexcept {
        put(std::string_view(&c, 1));
    }
    void put_number(long n) noexcept;
    void put_spaces(std::size_t n) noexcept;

    [[nodiscard]] bool to_stream() const noexcept {
        return file_ != nullptr;
    }
    // The text written so far, NUL-terminated; it stays the caller's. Null for a stream, or
    // when memory ran out.
    [[nodiscard]] char* take() noexcept;
    // A heap copy of the text so far, leaving it here; null as for take().
    [[nodiscard]] char* copy() const noexcept;

  private:
    std::FILE* file_ = nullptr;
    char* text_ = nullptr;
    std::size_t length_ = 0;
    std::size_t room_ = 0;
    bool lost_ = false;
};

// The length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when none
// starts there (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut off).
[[nodiscard]] std::size_t utf8_length(std::string_view s) noexcept;

// s as the body of a JSON string: quote, backslash and control characters escaped, well-formed
// UTF-8 as it is, and every other byte (always 0x80 or above) as the lone surrogate \udcXX, so
// that no byte is lost or confused with a character (Python's "surrogateescape" reads it back).
void put_json_text(text_out& out, std::string_view s) noexcept;

// s as a person reads it in one line between double quotes: printable ASCII and well-formed
// UTF-8 as they are, \\ and \" for backslash and quote, \n \r \t, and \xNN for every other byte.
// At most `limit` characters (a UTF-8 sequence or an escaped byte is one) are shown; true when
// some were left out. Each piece goes to put(std::string_view).
template <class Put>
bool visible_text(std::string_view s, std::size_t limit, Put&& put) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t shown = 0;
    std::size_t k = 0;
    while (k < s.size()) {
        if (shown == limit) {
            return true;
        }
        const auto c = static_cast<unsigned char>(s[k]);
        const std::size_t n = c >= 0x80 ? utf8_length(s.substr(k)) : 1;
        if (c >= 0x80 && n > 0) {
            put(s.substr(k, n));
            k += n;
        } else if (c == '\\' || c == '"') {
            const char e[2] = {'\\', static_cast<char>(c)};
            put(std::string_view(e, 2));
            ++k;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            const char e[2] = {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
            put(std::string_view(e, 2));
            ++k;
        } else if (c < 0x20 || c >= 0x7f) {
            const char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            put(std::string_view(e, 4));
            ++k;
        } else {
            put(s.substr(k, 1));
            ++k;
        }
        ++shown;
    }
    return false;
}

} // namespace mpc_impl
