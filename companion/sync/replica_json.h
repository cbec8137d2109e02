#pragma once
// The JSON form of the stored replica (replica.json before protection).
//
// Writing is compact and deterministic: maps in key order, object keys in a
// fixed order, optional keys left out when absent, the standard escapes.
// Reading follows the stored form's rules: unknown keys are skipped at every
// level, a key given twice in one object is an error, required keys must be
// there, and numbers must fit their fields. Loaded logs and records are taken
// as stored; nothing is re-validated or re-applied.
#include <expected>
#include <string>
#include <string_view>

#include "companion/settings/json_node.h"
#include "companion/sync/records.h"

namespace velkrin::companion::sync {

// The whole replica: {"device", "clock", "streams"}. Cannot fail; a text that
// is not valid UTF-8 (which no applied operation holds) is written with
// replacement characters so the file always parses again.
std::string replica_to_json(const Replica& replica);
// The same text appended to out, so that a writer can hand in a buffer
// already sized for it.
void append_replica_json(const Replica& replica, std::string& out);

// The error text says where reading stopped.
std::expected<Replica, std::string> replica_from_json(std::string_view text);

// Readers of the parts the host start-up reads separately.
std::expected<Streams, std::string> stream_from_json(const JsonNode& streams);
std::expected<Clock, std::string> clock_from_json(const JsonNode& clock);

}  // namespace velkrin::companion::sync
