// The equation table is filled in name order found from the names'
// structure; here that order is checked against PMString less-than itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversion/EquationOrder.h"

namespace {

// The third value is the length of the prefix, which is also where the counter's digits start in
// the name: stamp "1" gives "eqn-1_", so 6. NameOrder depends on that offset matching the name.
PendingEquation Pending(const std::wstring& stamp, int32 counter) {
    std::wstring prefix = L"eqn-" + stamp + L"_";
    PMString name(prefix + std::to_wstring(counter) + L".eps");
    PMString source(L"$" + std::to_wstring(counter) + L"$");
    return PendingEquation{name, source, static_cast<int32>(prefix.size()), counter};
}

// The reference result: copies of the names sorted with PMString's own less-than, without using
// the offset or the counter.
std::vector<std::wstring> Sorted(const PendingEquations& pending) {
    std::vector<PMString> names;
    for (const auto& p : pending) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    std::vector<std::wstring> out;
    for (const auto& n : names) out.push_back(n.GetWString());
    return out;
}

std::vector<std::wstring> Ordered(const PendingEquations& pending) {
    std::vector<std::wstring> out;
    // NameOrder yields indices into pending and leaves the vector itself as it was, so the names
    // are fetched through them.
    for (size_t i : NameOrder(pending)) out.push_back(pending[i].name.GetWString());
    return out;
}

struct StampRun {
    std::wstring stamp;
    int32 count;
};

TEST(EquationOrder, MatchesStringOrder) {
    const struct {
        const char* what;
        std::vector<StampRun> runs;  // consecutive counters from 1, stamp by stamp
    } cases[] = {
        {"nothing", {}},
        {"one", {{L"2019113142519", 1}}},
        {"one second, past 10, 100 and 1000", {{L"2019113142519", 1234}}},
        {"a second change", {{L"20261218135958", 37}, {L"20261218135959", 120}}},
        {"a stamp that is a prefix of the next", {{L"2026121813595", 15}, {L"20261218135959", 15}, {L"2026121814", 3}}},
        {"digits that repeat for another time", {{L"20261218131115", 12}, {L"20261218131116", 5}, {L"20261218131115", 30}}},
        {"a late short run of large counters", {{L"1", 5000}, {L"2", 3}, {L"3", 11}}},
    };
    for (const auto& c : cases) {
        PendingEquations pending;
        // The counter runs on from one stamp to the next and is not reset. Runs of 37 and 120 give
        // counters 1 to 37 and 38 to 157, so a stamp that comes back later still makes new names.
        int32 counter = 1;
        for (const auto& run : c.runs)
            for (int32 k = 0; k < run.count; ++k) pending.push_back(Pending(run.stamp, counter++));
        EXPECT_EQ(Ordered(pending), Sorted(pending)) << c.what;
    }
}

// Of the 25 pending names one, number 7, is already in the table and gets its value replaced. With
// the two unrelated entries that leaves 24 new + 3 old = 27. The pending list must come back
// empty.
TEST(EquationOrder, FillsTheTableAndReplacesEntriesOfTheSameName) {
    PendingEquations pending;
    for (int32 c = 1; c <= 25; ++c) pending.push_back(Pending(L"2019113142519", c));
    EquationTable table;
    table[PMString(L"eqn-2019113142519_7.eps")] = PMString(L"old");
    table[PMString(L"eqn-0_1.eps")] = PMString(L"kept");
    table[PMString(L"zzz")] = PMString(L"kept too");
    InsertInNameOrder(pending, table);
    EXPECT_TRUE(pending.empty());
    ASSERT_EQ(table.size(), 27u);
    EXPECT_EQ(table[PMString(L"eqn-2019113142519_7.eps")].GetWString(), L"$7$");
    EXPECT_EQ(table[PMString(L"eqn-0_1.eps")].GetWString(), L"kept");
    EXPECT_EQ(table.begin()->first.GetWString(), L"eqn-0_1.eps");
    EXPECT_EQ(std::next(table.begin())->first.GetWString(), L"eqn-2019113142519_1.eps");
    // Name order is not counter order: after "_1.eps" comes "_10.eps", not "_2.eps", since the dot
    // sorts before a digit.
    EXPECT_EQ(std::next(table.begin(), 2)->first.GetWString(), L"eqn-2019113142519_10.eps");
}

}  // namespace
