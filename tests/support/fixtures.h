// Parsers that several tests run: built by hand from combinators, each a different mix.
#pragma once

#include <cstdlib>

#include "mpc.h"

// Words of the letters a to j, each with an optional '-' before it and an optional ";;" after,
// separated by whitespace, over the whole input; the output is the words joined.
inline mpc_parser* hand_built_words() {
    mpc_parser* word = mpc_many1(mpcf_strfold, mpc_oneof("abcdefghij"));
    mpc_parser* item = mpc_and(3,
                               mpcf_strfold,
                               mpc_maybe(mpc_char('-')),
                               word,
                               mpc_maybe_lift(mpc_string(";;"), mpcf_ctor_str),
                               ::free,
                               ::free);
    return mpc_whole(mpc_many(mpcf_strfold, mpc_tok(item)), ::free);
}
