#include "conversion/EquationOrder.h"

#include <algorithm>

namespace {

bool SameStamp(const PendingEquation& a, const PendingEquation& b) {
    if (a.stampLength != b.stampLength) return false;
    const UTF16TextChar* p = a.name.GetUTF16Buffer();
    const UTF16TextChar* q = b.name.GetUTF16Buffer();
    for (int32 k = 0; k < a.stampLength; ++k)
        if (p[k] != q[k]) return false;
    return true;
}

// The numbers 1..last in the string order of their decimal digits ("1",
// "10", "100", "11", ...), each handed to visit.
template <typename Visit>
void InDecimalStringOrder(int64 last, Visit visit) {
    int64 current = 1;
    for (int64 k = 0; k < last; ++k) {
        visit(current);
        if (current * 10 <= last) {
            current *= 10;
        } else {
            while (current % 10 == 9 || current + 1 > last) current /= 10;
            current += 1;
        }
    }
}

}  // namespace

std::vector<size_t> NameOrder(const PendingEquations& pending) {
    // Group by time stamp. Names of different stamps never interleave:
    // they differ within the stamp, or one stamp is a prefix of the other
    // and its "_" sorts after the other's next digit. Equal stamps of
    // different times (digits are not zero-padded) share one group.
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < pending.size(); ++i) {
        size_t g = groups.size();
        if (g > 0 && SameStamp(pending[groups.back().front()], pending[i])) {
            g = groups.size() - 1;
        } else {
            for (size_t k = 0; k < groups.size(); ++k)
                if (SameStamp(pending[groups[k].front()], pending[i])) g = k;
        }
        if (g == groups.size()) groups.emplace_back();
        groups[g].push_back(i);
    }
    std::sort(groups.begin(), groups.end(), [&](const std::vector<size_t>& a, const std::vector<size_t>& b) {
        return pending[a.front()].name < pending[b.front()].name;
    });

    std::vector<size_t> order;
    order.reserve(pending.size());
    auto byName = [&](size_t a, size_t b) { return pending[a].name < pending[b].name; };
    for (auto& members : groups) {
        int64 first = pending[members.front()].counter;
        int64 last = pending[members.back()].counter;
        bool consecutive = first >= 1 && last - first + 1 == static_cast<int64>(members.size());
        for (size_t k = 1; consecutive && k < members.size(); ++k)
            consecutive = pending[members[k]].counter == pending[members[k - 1]].counter + 1;
        // Walking 1..last costs last steps: worth it unless the group is a
        // short run of large counters.
        if (consecutive && last <= 8 * static_cast<int64>(members.size()) + 64) {
            InDecimalStringOrder(last, [&](int64 counter) {
                if (counter >= first) order.push_back(members[static_cast<size_t>(counter - first)]);
            });
        } else {
            std::sort(members.begin(), members.end(), byName);
            order.insert(order.end(), members.begin(), members.end());
        }
    }
    return order;
}

void InsertInNameOrder(PendingEquations& pending, EquationTable& table) {
    for (size_t i : NameOrder(pending)) {
        // In order, each name belongs at the end; where an entry of the
        // caller's lies in between, the map finds the place itself.
        table.insert_or_assign(table.end(), std::move(pending[i].name), std::move(pending[i].source));
    }
    pending.clear();
}
