// Shapes shared by the protocol records of every area.
//
// Lists that the daemon builds by appending travel as null when empty, so a
// list field is an optional vector: absent is null, present-but-empty is [].
// Receivers treat null as an empty list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bolvind {

// A list of records that travels as null when it was never filled.
template <class T>
using RecordList = std::optional<std::vector<std::shared_ptr<T>>>;

// A list of plain values (texts, numbers) with the same null rule.
template <class T>
using ValueList = std::optional<std::vector<T>>;

// An opaque paging cursor, handed out as "nextCursor" and sent back as
// "cursor".
using Cursor = std::string;

}  // namespace bolvind
