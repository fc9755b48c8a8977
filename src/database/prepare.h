// Start-up migration of the daemon's database.
#pragma once

namespace orvane {
class Conn;
}

namespace database {

// Migrates every table of the stored models on `conn` (creating missing
// tables, rebuilding changed ones, leaving current ones alone; a second
// call on an up-to-date file runs no DDL). Builds the process-wide mapper
// context on first use. Throws core::Error "performing automatic DB
// migration: <cause>" when a table cannot be migrated (tables migrated
// before it stay migrated; the failing one is rolled back). Thread safety:
// any thread, on a connection it holds; the daemon calls it once at start.
void Prepare(orvane::Conn& conn);

}  // namespace database
