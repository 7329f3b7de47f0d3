// One entry of a session as every front end runs it (the terminal, piped input, the browser):
// read, evaluated and printed; and whether a line typed leaves the entry open.
#pragma once

#include <string_view>

struct lenv;

// Evaluates one entry's text in env and prints the result; true when it asks the program to end,
// with its status in *status.
bool run_text(lenv* env, const char* text, int* status);

// Whether the text leaves a round or curly bracket or a string open, so that the expression
// goes on in the next line. Brackets inside strings and comments do not count; a closing
// bracket that matches nothing ends the expression (it cannot parse, whatever follows). Where a
// comment ends is the language lexicon's to say: the grammar must be set up.
bool expression_is_open(std::string_view text);
