// The reader's knowledge of the grammar's tokens, asked of the compiled rules.
#include "lang_lexicon.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mpc.h"

namespace {

// A parse of a short text: its tree, or none, and then whether the rule refused the text (as
// opposed to a parse that could not be made, for want of memory).
struct probe_result {
    mpc_ast* tree;
    bool refused;
};

[[nodiscard]] probe_result
probe(const compiled_grammar& g, mpc_parser* rule, const char* text, std::size_t length) {
    mpc_result r;
    const bool top = rule == g.top && g.program != nullptr;
    const int parsed = top ? mpc_program_nparse(g.program, "<lexicon>", text, length, &r)
                           : mpc_nparse("<lexicon>", text, length, rule, &r);
    if (parsed != 0) {
        return {static_cast<mpc_ast*>(r.output), false};
    }
    const bool refused = r.error != nullptr && r.error->failure == nullptr;
    mpc_err_delete(r.error);
    return {nullptr, refused};
}

[[nodiscard]] bool tagged(const mpc_ast* node, const char* word) {
    return std::strstr(node->tag, word) != nullptr;
}

[[nodiscard]] bool is_bracket_leaf(const mpc_ast* node) {
    const char* c = node->contents;
    return node->child_count == 0 && c[0] != '\0' && c[1] == '\0' &&
           (c[0] == token::s_open || c[0] == token::s_close || c[0] == token::q_open ||
            c[0] == token::q_close);
}

// The one-byte leaf a rule matched the whole of a one-byte text with, or null.
[[nodiscard]] bool matches_byte(const mpc_ast* tree, unsigned char c) {
    return tree != nullptr && tree->child_count == 0 &&
           static_cast<unsigned char>(tree->contents[0]) == c && tree->contents[1] == '\0';
}

// The leaves of a tree in order, as kind and text, the anchors' empty ones left out.
void leaves_of(const mpc_ast* node, std::vector<std::string>& into) {
    if (node->child_count == 0) {
        if (node->contents[0] == '\0') {
            return;
        }
        const char* kinds[] = {"number", "ok", "symbol", "string", "comment", "char"};
        std::string kind = "?";
        for (const char* k : kinds) {
            if (tagged(node, k)) {
                kind = k;
                break;
            }
        }
        into.push_back(kind + " " + node->contents);
        return;
    }
    for (std::int32_t k = 0; k < node->child_count; ++k) {
        leaves_of(node->children[k], into);
    }
}

// A text of the token structure and the leaves the grammar must read it into.
struct structure_case {
    std::string text;
    std::vector<std::string> leaves;
};

[[nodiscard]] std::vector<structure_case> structure_cases() {
    const std::string number = std::string("-12") + token::point + "5";
    const std::string string = std::string(1, token::quote) + "a" + token::escape + token::quote +
                               "b" + token::escape + token::escape + token::quote;
    const std::string comment = std::string(1, token::comment) + "c";
    const std::string ok{token::ok};
    auto bracket = [](char c) { return "char " + std::string(1, c); };
    return {
  // Blanks before and after everything, numbers, ok, a string with both escapes, a
  // comment to the end of its line, lists nested and empty.
        {" " + number + " 7 " + ok + " " + string + " " + comment + "\n" + token::s_open + "x " +
             token::q_open + token::q_close + " " + token::s_close + "\t",
         {"number " + number,
          "number 7",
          "ok " + ok,
          "string " + string,
          "comment " + comment,
          bracket(token::s_open),
          "symbol x",
          bracket(token::q_open),
          bracket(token::q_close),
          bracket(token::s_close)}                                                                        },
 // A comment alone is a text.
        {comment,                                                                   {"comment " + comment}},
    };
}

} // namespace

lexicon::lexicon(const compiled_grammar& g) : grammar_(&g), refusal_(nullptr) {
    refusal_ = check_structure();
    facts_[0] = known | stop_known; // a NUL is never read: nothing at all
    // The brackets are nothing but brackets, as the structure check has shown.
    for (const char c : {token::s_open, token::s_close, token::q_open, token::q_close}) {
        facts_[static_cast<unsigned char>(c)] = known | delimiter;
    }
}

const char* lexicon::check_structure() {
    if (grammar_->top == nullptr) {
        return "no grammar";
    }
    try {
        for (const structure_case& c : structure_cases()) {
            const probe_result p = probe(*grammar_, grammar_->top, c.text.data(), c.text.size());
            if (p.tree == nullptr) {
                return p.refused ? "the grammar refuses a text of the token structure"
                                 : "no memory to ask the grammar";
            }
            std::vector<std::string> leaves;
            leaves_of(p.tree, leaves);
            mpc_ast_delete(p.tree);
            if (leaves != c.leaves) {
                return "the grammar reads the token structure otherwise";
            }
        }
    } catch (const std::bad_alloc&) {
        return "no memory to ask the grammar";
    }
    return nullptr;
}

lexicon::facts_t lexicon::learn(unsigned char c) {
    if (grammar_ == nullptr || grammar_->top == nullptr) {
        return facts_[c];
    }
    const char text[3] = {token::s_open, static_cast<char>(c), token::s_close};
    const probe_result p = probe(*grammar_, grammar_->top, text, sizeof text);
    if (p.tree == nullptr) {
        if (p.refused) { // neither blank nor an item of its own
            facts_[c] |= known;
        }
        return facts_[c];
    }
    // The list's items: none when the byte is blank, else the one it makes.
    const mpc_ast* list = nullptr;
    for (std::int32_t k = 0; k < p.tree->child_count && list == nullptr; ++k) {
        if (tagged(p.tree->children[k], "s_expr")) {
            list = p.tree->children[k];
        }
    }
    std::int32_t items = 0;
    const mpc_ast* item = nullptr;
    for (std::int32_t k = 0; list != nullptr && k < list->child_count; ++k) {
        if (!is_bracket_leaf(list->children[k])) {
            ++items;
            item = list->children[k];
        }
    }
    facts_t f = known;
    if (list != nullptr && items == 0) {
        f |= blank;
    } else if (items == 1 && matches_byte(item, c)) {
        if (tagged(item, "number")) {
            f |= digit;
        } else if (tagged(item, "symbol")) {
            f |= symbol;
        }
    }
    mpc_ast_delete(p.tree);
    if ((f & digit) != 0) { // a number first, but it may go on a symbol too
        const char one[1] = {static_cast<char>(c)};
        const probe_result s = probe(*grammar_, grammar_->rules[rule_symbol], one, 1);
        if (s.tree == nullptr && !s.refused) {
            return facts_[c]; // not known after all
        }
        if (matches_byte(s.tree, c)) {
            f |= symbol;
        }
        mpc_ast_delete(s.tree);
    }
    facts_[c] |= f;
    return facts_[c];
}

lexicon::facts_t lexicon::learn_stop(unsigned char c) {
    if (grammar_ == nullptr || grammar_->top == nullptr) {
        return facts_[c] | comment_stop; // unknown: a comment taken to stop there
    }
    const char text[2] = {token::comment, static_cast<char>(c)};
    const probe_result p = probe(*grammar_, grammar_->rules[rule_comment], text, sizeof text);
    if (p.tree == nullptr && !p.refused) {
        return facts_[c] | comment_stop; // unknown, as above, and not learnt
    }
    const bool goes_on = p.tree != nullptr && p.tree->child_count == 0 &&
                         std::strlen(p.tree->contents) == sizeof text;
    mpc_ast_delete(p.tree);
    facts_[c] |= stop_known | (goes_on ? 0 : comment_stop);
    return facts_[c];
}

lexicon::facts_t lexicon::learn_sign(unsigned char c, unsigned char d) {
    if (grammar_ == nullptr || grammar_->top == nullptr) {
        return facts_[c] | sign; // unknown: a number taken to start there, which is declined
    }
    const char text[4] = {
        token::s_open, static_cast<char>(c), static_cast<char>(d), token::s_close};
    const probe_result p = probe(*grammar_, grammar_->top, text, sizeof text);
    if (p.tree == nullptr && !p.refused) {
        return facts_[c] | sign; // unknown, as above, and not learnt
    }
    // One item, a number of both bytes.
    bool number = false;
    for (std::int32_t k = 0; p.tree != nullptr && k < p.tree->child_count; ++k) {
        const mpc_ast* list = p.tree->children[k];
        if (!tagged(list, "s_expr")) {
            continue;
        }
        std::int32_t items = 0;
        for (std::int32_t i = 0; i < list->child_count; ++i) {
            const mpc_ast* item = list->children[i];
            if (is_bracket_leaf(item)) {
                continue;
            }
            ++items;
            number = tagged(item, "number") && item->child_count == 0 &&
                     std::strlen(item->contents) == 2;
        }
        number = number && items == 1;
    }
    mpc_ast_delete(p.tree);
    facts_[c] |= sign_known | (number ? sign : 0);
    return facts_[c];
}

lexicon& language_lexicon() {
    static lexicon of_the_language;
    return of_the_language;
}
