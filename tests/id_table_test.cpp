/*
 * Checks that growing an id_table neither moves nor loses records, and that writing to a copy
 * leaves the source unchanged.
 */
#include "store/id_table.h"

#include <gtest/gtest.h>

#include <string>

TEST(IdTable, RecordsStayInPlaceAndCopiesAreTheirOwn) {
    id_table<std::string> table;
    table.grow_to(1);
    table[0] = "first";
    // Taken before the growth, so storage that relocated its records would fail the address
    // comparison.
    const std::string* where = &table[0];
    table.grow_to(100000);
    EXPECT_EQ(table.size(), 100000u);
    EXPECT_EQ(&table[0], where);
    EXPECT_EQ(table[99999], "");
    table[99999] = "last";
    // Growing to a smaller size changes nothing.
    table.grow_to(10);
    EXPECT_EQ(table.size(), 100000u);

    id_table<std::string> copy = table;
    copy[0] = "changed";
    EXPECT_EQ(table[0], "first");
    // Written before the copy, so copying must reach the last record.
    EXPECT_EQ(copy[99999], "last");
    EXPECT_EQ(copy.size(), table.size());
}
