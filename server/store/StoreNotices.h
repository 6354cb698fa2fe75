// What the store has to tell its operator while it opens (a backup taken
// before a schema change, a database read read-only): one sentence each,
// to standard error unless the program routes them to its log.
#pragma once

#include <functional>
#include <string>

namespace kelvo::server {

using StoreNoticeSink = std::function<void(const std::string& event, const std::string& text)>;

// Set before any store opens; an empty sink is standard error.
void SetStoreNotices(StoreNoticeSink sink);
// event names the kind ("schema_backup", "read_only"); text is the sentence.
void StoreNotice(const std::string& event, const std::string& text);

}  // namespace kelvo::server
