// The real binary driven from a table: command line, standard input, and the exact standard
// output, standard error and exit status each run must give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run.h"
#include "run_table.h"

// Failures name the case rather than dumping its bytes (found beside the record by its namespace).
namespace run_table {
[[maybe_unused]] static void PrintTo(const run_case& c, std::ostream* os) {
    *os << c.name;
}
} // namespace run_table

namespace {

namespace fs = std::filesystem;

using run_table::cases;
using run_table::fixture_file;
using run_table::fixture_files;
using run_table::run_case;

class RunTable : public testing::TestWithParam<run_case> {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vorx-run-table-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "sub");
        for (const fixture_file& f : fixture_files) {
            std::ofstream out(dir_ / f.path, std::ios::binary);
            out << f.text;
        }
        fs::create_directory(dir_ / "dir");
        // Other names of one file, for loadonce.
        fs::create_symlink("sub/inner.vx", dir_ / "link.vx");
        fs::create_hard_link(dir_ / "sub/inner.vx", dir_ / "hard.vx");
    }
    static void TearDownTestSuite() {
        fs::remove_all(dir_);
    }
    static fs::path dir_;
};

// The definition the static member needs, as it is not declared inline in the class. It is an
// empty path until the suite setup fills it.
fs::path RunTable::dir_;

// The body for all rows. A row is plain data, so a new check of this kind needs only a new entry
// in the table; behaviour that depends on anything besides arguments, input and fixture files does
// not fit here.
TEST_P(RunTable, Run) {
    const run_case& c = GetParam();
    // Running inside the fixture directory lets rows use bare names such as "p.vx", both as
    // arguments and in load. This matters for the expected errors as well: messages repeat the
    // name as it was given, and a full path would bring the random directory name into them.
    const run_result r = run_program(VORX_BIN, c.args, c.in, dir_.string());
    // The comparison covers the whole stream, so an extra prompt, a missing final newline or the
    // space that print leaves after each item makes a difference. EXPECT is used for all three
    // checks so that one failing run reports output, errors and status together.
    EXPECT_EQ(r.out, banner + c.out);
    // Rows that expect no errors have an empty string here, so an unexpected message on standard
    // error fails them even if the results are right.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

// ValuesIn copies the rows from the array and makes one test from each, named for example
// Cases/RunTable.Run/banner_only, which can be used as a filter to run a single row.
INSTANTIATE_TEST_SUITE_P(Cases,
                         RunTable,
                         testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<run_case>& p) {
                             // Without this function the tests would be numbered by position, and
                             // inserting a row would rename those after it.
                             return std::string(p.param.name);
                         });

} // namespace
