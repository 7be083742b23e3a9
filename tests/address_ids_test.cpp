/*
 * Checks the id table against standard containers: an unordered_map predicts each id, std::hash
 * each stored hash and std::sort the text order. Texts go in through intern, and find, text, hash
 * and in_text_order read them back. Each test fills a table of its own, so its ids start at 0.
 */
#include "store/address_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixtures.h"

using fixtures::address_texts;

TEST(AddressIds, DenseIdsInFirstSeenOrderAndOneIdPerText) {
    address_ids ids;
    EXPECT_EQ(ids.find("10.0.0.1"), address_ids::none);
    const std::vector<std::string> texts = address_texts(5000, 1);
    std::unordered_map<std::string, address_ids::id> expected;
    for (const std::string& t : texts) {
        // Read before try_emplace grows the map: with three texts known, a new one must get id 3,
        // while for a repeat try_emplace ignores this value and keeps the first id.
        const address_ids::id next = static_cast<address_ids::id>(expected.size());
        const address_ids::id got = ids.intern(t);
        const auto [it, inserted] = expected.try_emplace(t, next);
        EXPECT_EQ(got, it->second) << t << (inserted ? " (new)" : " (seen)");
    }
    ASSERT_EQ(ids.size(), expected.size());
    for (const auto& [text, id] : expected) {
        EXPECT_EQ(ids.find(text), id);
        EXPECT_EQ(ids.text(id), text);
        EXPECT_EQ(ids.hash(id), std::hash<std::string>()(text));
    }
    EXPECT_EQ(ids.find("not an address"), address_ids::none);
    // The empty text is a text like any other.
    EXPECT_EQ(ids.intern(""), static_cast<address_ids::id>(expected.size()));
    EXPECT_EQ(ids.find(""), static_cast<address_ids::id>(expected.size()));
}

// Texts that share their first 8 bytes or more, one a prefix of another, bytes above 0x7f
// and the empty text, besides the usual addresses: the ids come sorted as the texts sort.
TEST(AddressIds, InTextOrderSortsAsTheTextsDo) {
    std::vector<std::string> texts = address_texts(3000, 5);
    for (const char* t : {"", "192.168.1.1", "192.168.1.10", "192.168.1.100", "192.168.1",
                          "192.168.", "192.168", "2001:db8::1", "2001:db8::", "\xff\x01", "\x7f"}) {
        texts.emplace_back(t);
    }
    // The length of 9 keeps the final NUL in the text; without it this would equal the next one.
    // The two differ in length alone, and the shorter sorts first.
    texts.emplace_back(std::string("abcdefgh\0", 9));
    texts.emplace_back("abcdefgh");
    address_ids ids;
    for (const std::string& t : texts) ids.intern(t);

    const std::vector<address_ids::id> order = ids.in_text_order();
    ASSERT_EQ(order.size(), ids.size());
    std::vector<std::string> got;
    for (const address_ids::id i : order) got.push_back(ids.text(i));
    std::vector<std::string> expected;
    // Walks the ids rather than `texts`, which may hold repeats that the table keeps once.
    for (address_ids::id i = 0; i < ids.size(); ++i) expected.push_back(ids.text(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST(AddressIds, TextsStayInPlaceWhileTheTableGrows) {
    address_ids ids;
    const std::string& first = ids.text(ids.intern("2001:db8::1234:5678:9abc"));
    const std::string* where = &first;
    for (const std::string& t : address_texts(20000, 2)) ids.intern(t);
    // The text interned first has id 0. Equal pointers show that the string object itself never
    // moved, which equal contents would not.
    EXPECT_EQ(&ids.text(0), where);
    EXPECT_EQ(*where, "2001:db8::1234:5678:9abc");
}
