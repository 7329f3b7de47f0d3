// The language's grammar as the reader compiles it (setup_parsers, with the rules in this order:
// number, ok, symbol, string, comment, expr, s_expr, q_expr, orbet), in one place for the reader,
// its tests and the benchmarks. The direct reader and the continuation scanner learn what they
// know of it from the compiled rules, not from this text.
#pragma once

// clang-format off
inline constexpr const char* grammar_text =
    R"grammar(  number   : /-?[0-9]+(\.[0-9]+)?/ ;  ok       : /ok/ ;  symbol   : /[a-zA-Z0-9_+\-*\/\\=<>!&\|^]+/ ;  string   : /"(\\.|[^"])*"/ ;  comment  : /;[^\r?\n]*/ ;  s_expr   : '(' <expr>* ')' ;  q_expr   : '{' <expr>* '}' ;  expr     : <number> | <ok> | <symbol> | <string>                          | <comment> | <s_expr> | <q_expr> ;  orbet    : /^/ <expr>+ /$/ ;)grammar";
// clang-format on
