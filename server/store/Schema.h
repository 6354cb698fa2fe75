// The store's schema as a list of steps, one list a backend, side by side so
// that they stay the same tables. A database records the steps it has
// taken in schema_version; start-up takes the missing ones, in order, in
// one transaction. Add a step at the end of both lists; never edit one that
// has shipped.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::server {

struct SchemaStep {
  int version;
  const char* sql;
};

const std::vector<SchemaStep>& SqliteSchema();
const std::vector<SchemaStep>& PostgresSchema();

// The message for a database a newer server has already moved on.
std::string NewerSchemaMessage(int found, int known);

// Takes, in order, each step past `at` (the database's version): take(step)
// runs its SQL and records its version. A database past the last step is
// refused.
template <class Take>
void TakeMissingSteps(int at, const std::vector<SchemaStep>& steps, Take take) {
  if (at > steps.back().version)
    throw std::runtime_error(NewerSchemaMessage(at, steps.back().version));
  for (const auto& step : steps)
    if (step.version > at) take(step);
}

}  // namespace kelvo::server
