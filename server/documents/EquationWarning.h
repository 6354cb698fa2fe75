// A note the equation translator made on one equation of a document: what it
// repaired or could not render, for the user to check and the operator to read.
#pragma once

#include <string>

namespace kelvo::server {

struct EquationWarning {
  int equation = 0;     // 1 for the document's first equation
  std::string script;   // the equation as the document has it
  std::string tex;      // what it became
  std::string message;  // the translator's note, one line
};

}  // namespace kelvo::server
