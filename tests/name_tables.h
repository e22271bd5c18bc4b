// For tables of cases that mean to cover every name the simulator knows
// (every machine, every fault): the names they cover held against the
// simulator's own list, so that a new machine or fault that a table leaves
// out fails it by name.
#ifndef KELVAROS_TESTS_NAME_TABLES_H
#define KELVAROS_TESTS_NAME_TABLES_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

inline void expect_every_name(const std::vector<std::string> &known, const std::vector<std::string> &covered,
                              const char *table)
{
    std::set<std::string> known_set(known.begin(), known.end());
    std::set<std::string> covered_set(covered.begin(), covered.end());
    for (const std::string &name : known_set)
        if (covered_set.count(name) == 0)
            ADD_FAILURE() << table << " leaves out " << name;
    for (const std::string &name : covered_set)
        if (known_set.count(name) == 0)
            ADD_FAILURE() << table << " has " << name << ", which the simulator does not know";
}

#endif
