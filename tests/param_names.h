// What a parameterised test's instances are called. gtest takes only
// letters, digits and underscores in a name, and refuses two instances of
// one name in a suite. It also prints each instance's parameter beside its
// name (--gtest_list_tests, and a failure's "where GetParam() = ..."): a row
// it has no printer for comes out as a dump of its bytes, so each table's row
// type has a PrintTo that prints its label.
#ifndef UNWRAP_BUNDLE_TESTS_PARAM_NAMES_H
#define UNWRAP_BUNDLE_TESTS_PARAM_NAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

// label as gtest takes it: every other character an underscore.
inline std::string test_name(std::string label)
{
    for (char &ch : label)
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0)
            ch = '_';
    return label;
}

// The name generator of a table whose rows carry a label.
template <class Row> std::string row_label(const testing::TestParamInfo<Row> &row)
{
    return test_name(row.param.label);
}

#ifdef _WIN32
// The POSIX signals that the tables of signals name and Windows's C library
// does not, by their numbers on Linux: their rows stand there, skipped.
inline constexpr int SIGHUP = 1;
inline constexpr int SIGKILL = 9;
#endif

// The name generator of a table of signals: SIGINT's instance is INT.
// Windows's C library names none of its few signals.
inline std::string signal_label(const testing::TestParamInfo<int> &row)
{
#ifdef _WIN32
    return "signal_" + std::to_string(row.param);
#else
    return sigabbrev_np(row.param);
#endif
}

#endif
