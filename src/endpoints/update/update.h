// The update checks request handlers: CheckUpdate compares what each cave
// has installed with what the service lists now; SnoozeCave puts a cave's
// updates off until something newer is published.
//
// Thread safety: the functions keep no state; handlers run on any number
// of request threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "bolvind/messages/router.h"

namespace core {
class Clock;
}  // namespace core
namespace orvane {
class Conn;
}  // namespace orvane

namespace endpoints::update {

// Enters "CheckUpdate" then "SnoozeCave" on the router, once, at start-up.
void Register(bolvind::messages::router& r);

// The edit distance between two texts counted in characters (UTF-8 code
// points; a byte that is not valid UTF-8 counts as one character).
int64_t Levenshtein(std::string_view a, std::string_view b);

// How likely an upload named at edit distance `distance` from the
// installed one is its successor: 1 / (1 + distance / 10).
double Confidence(int64_t distance);

// Sets the cave's SnoozedAt to clock's now (UTC) and saves it. Throws "No
// such cave (<id>)" when there is none, and database errors.
void Snooze(orvane::Conn& conn, std::string_view cave_id, const core::Clock& clock);

}  // namespace endpoints::update
