// What the reader knows of the grammar's tokens, for the direct reader and the continuation
// scanner: the bytes that open and close lists, strings and comments, and what each other byte
// is to the grammar, asked of its compiled rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "lang.h"

// The bytes the token structure is made of. The direct reader and the continuation scanner
// take these as given; a lexicon checks them against the compiled rules when it is made.
namespace token {
inline constexpr char s_open = '(';
inline constexpr char s_close = ')';
inline constexpr char q_open = '{';
inline constexpr char q_close = '}';
inline constexpr char quote = '"';   // a string is a quote, escaped bytes or others, a quote
inline constexpr char escape = '\\'; // in a string, it and the byte after it stand together
inline constexpr char comment = ';'; // a comment runs from it to a byte that stops comments
inline constexpr char point = '.';   // a number: a sign or not, digits, a point and digits or not
inline constexpr std::string_view ok = "ok";
} // namespace token

// What a grammar is to each byte, learnt from its compiled rules the first time the byte is
// asked about, by parsing a text of three or four bytes with the top rule (the byte inside round
// brackets, alone or before a digit), or one of two with the symbol or the comment rule; a fact
// is never learnt again. The token structure above is checked when the lexicon is made: the
// grammar must read texts made of it into the tokens the structure says. Learning is not
// thread-safe: the reader belongs to one thread, as the interpreter does.
class lexicon {
  public:
    using facts_t = std::uint16_t;
    // The facts of a byte, as bits.
    enum : facts_t {
        known = 1,         // the bits below are learnt
        blank = 2,         // skipped between tokens
        symbol = 4,        // may be part of a symbol
        digit = 8,         // a number by itself
        delimiter = 16,    // a bracket: known from the start, with nothing else
        stop_known = 32,   // the bit below is learnt
        comment_stop = 64, // a comment stops before it
        sign_known = 128,  // the bit below is learnt (for symbol bytes)
        sign = 256,        // before a digit, the start of a number rather than of a symbol
    };

    lexicon() = default; // of no grammar: never ready
    // The grammar must outlive the lexicon, or the lexicon be made again before it is used.
    explicit lexicon(const compiled_grammar& g);

    // Whether the token structure is the grammar's: otherwise the direct reader takes no text.
    [[nodiscard]] bool ready() const {
        return refusal_ == nullptr;
    }
    // Why it is not ready; null when it is.
    [[nodiscard]] const char* refusal() const {
        return refusal_;
    }

    // Every byte's facts as learnt so far, without learning: the table fills in as bytes are
    // learnt, so that a reader's loops look at it and stop at a byte not yet known.
    [[nodiscard]] const facts_t* table() const {
        return facts_;
    }
    // The byte's facts, learnt first when they are not known yet. A byte the rules could not be
    // asked about (memory ran out) stays unknown and has no facts.
    [[nodiscard]] facts_t facts(unsigned char c) {
        return (facts_[c] & known) != 0 ? facts_[c] : learn(c);
    }
    // Whether a comment stops before the byte; unknown, it is taken to stop there.
    [[nodiscard]] bool stops_comment(unsigned char c) {
        const facts_t f = (facts_[c] & stop_known) != 0 ? facts_[c] : learn_stop(c);
        return (f & comment_stop) != 0;
    }
    // Whether the symbol byte c before the digit d starts a number, learnt first.
    [[nodiscard]] bool signs(unsigned char c, unsigned char d) {
        const facts_t f = (facts_[c] & sign_known) != 0 ? facts_[c] : learn_sign(c, d);
        return (f & sign) != 0;
    }

  private:
    facts_t learn(unsigned char c);
    facts_t learn_stop(unsigned char c);
    facts_t learn_sign(unsigned char c, unsigned char d);
    [[nodiscard]] const char* check_structure();

    const compiled_grammar* grammar_ = nullptr;
    const char* refusal_ = "no grammar";
    facts_t facts_[256] = {};
};

// The lexicon of the language's grammar: made by setup_parsers, of no grammar outside it.
[[nodiscard]] lexicon& language_lexicon();
