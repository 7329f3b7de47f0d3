// Two ways of running the same parse over a table of inputs, held to the same outcome and the
// same steps counted, input by input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mpc_internal.h"

// Which bounds the inputs reached (as the first way's outcomes tell).
struct bounds_reached {
    bool too_deep = false;
    bool work = false;
};

template <class First, class Second>
bounds_reached
expect_same_runs(const std::vector<std::string>& inputs, First&& first, Second&& second) {
    bounds_reached reached;
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.substr(0, 40));
        const std::string got = first(in);
        const std::uint64_t steps = mpc_last_parse_steps();
        EXPECT_EQ(got, second(in));
        EXPECT_EQ(steps, mpc_last_parse_steps());
        reached.too_deep =
            reached.too_deep || got.find("Maximum recursion depth") != std::string::npos;
        reached.work =
            reached.work || got.find("Maximum parse work exceeded!") != std::string::npos;
    }
    return reached;
}
