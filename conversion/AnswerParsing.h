#pragma once
// Parsing of the conversion server's answer: the status fields of its first
// line, and the equations taken out of the text (each replaced by a
// placeholder naming it). The main panel observer offers these as its own
// operations; they read none of its state.
#include <map>

#include "host/Allocator.h"
#include "host/Containers.h"
#include "host/Strings.h"
#include "host/Time.h"

// The fields of the answer's first line, in line order.
typedef K2Vector<PMString> StatusFields;
// Equation name ("eqn-" yyyyMMddHHmmss "_" n ".eps") -> source ("$" body
// "$"), in PMString order.
typedef std::map<PMString, PMString, std::less<PMString>,
                 host::HostAllocator<std::pair<const PMString, PMString>>>
    EquationTable;

// Cuts the first line of answer into fields at separator and appends them
// to fields. Fields between two adjacent separators are empty strings; the
// last field is stored only when it is not empty, and keeps the line-end
// character (CR or LF) that stopped the scan, if one did.
void SplitStatusLine(const PMString& answer, StatusFields& fields, UTF16TextChar separator);

// Copies answer into outputText with every equation (delimiter "1" body
// delimiter, and the one character after the closing delimiter) replaced by
// "<<" name ">>", and puts name -> "$" body "$" into table. A delimiter
// followed by anything but "1" is dropped with that character; an opening
// mark that is never closed is dropped alone. Shows a progress bar over the
// answer's positions while it runs.
//
// Every name of one call carries one stamp, so that a conversion can move
// all its names at once: the time *stampTime holds when it is set, else the
// local time when the first equation closes, which is then stored there.
// The counters run 1..n in text order.
void ExtractEquations(const PMString& answer, PMString& outputText, EquationTable& table,
                      UTF16TextChar delimiter, IDTime* stampTime = nullptr);

// The time one second after time, across minute, day, month and year.
IDTime NextSecond(const IDTime& time);

// The system's local date and time, to the second.
IDTime GetCurrentLocalTime();
