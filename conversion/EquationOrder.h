#pragma once
// Filling the equation table fast. Names of one time stamp differ only in
// their counter, so their string order follows from the counters' decimal
// order: the table can be built in order, each entry going in next to the
// last one, instead of each name being searched for down the tree.
#include <deque>
#include <vector>

#include "conversion/AnswerParsing.h"

// An equation taken out of the answer, waiting to go into the table.
struct PendingEquation {
    PMString name;       // "eqn-" + time stamp digits + "_" + counter + ".eps"
    PMString source;     // "$" + body + "$"
    int32 stampLength;   // units of name up to and including the "_"
    int32 counter;       // from 1, rising through the answer
};

// A deque: it grows without moving what it holds.
typedef std::deque<PendingEquation, host::HostAllocator<PendingEquation>> PendingEquations;

// Indices of pending in the PMString order of their names.
std::vector<size_t> NameOrder(const PendingEquations& pending);

// Moves every pending equation into table, replacing an entry of the same
// name, and leaves pending empty.
void InsertInNameOrder(PendingEquations& pending, EquationTable& table);
