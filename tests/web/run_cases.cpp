// The end-to-end run table, written out for the browser tests: every run that names no file on
// its command line, as JSON with its texts in hexadecimal (they are bytes, not always UTF-8).
#include <cstdio>
#include <string_view>

#include "run_table.h"

namespace {

void hex_field(const char* name, std::string_view bytes) {
    std::printf("\"%s\":\"", name);
    for (const char c : bytes) {
        std::printf("%02x", static_cast<unsigned char>(c));
    }
    std::printf("\"");
}

} // namespace

int main() {
    std::printf("[\n");
    bool first = true;
    for (const run_table::run_case& c : run_table::cases) {
        if (!c.args.empty()) {
            continue;
        }
        std::printf("%s{\"name\":\"%s\",", first ? "" : ",\n", c.name);
        hex_field("in", c.in);
        std::printf(",");
        hex_field("out", c.out);
        std::printf(",");
        hex_field("err", c.err);
        std::printf(",\"status\":%d}", c.status);
        first = false;
    }
    std::printf("\n]\n");
    return 0;
}
