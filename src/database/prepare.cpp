/*
 * Runs the model mapper's migration on the caller's connection and turns both exception types it
 * handles into a core::Error with one common prefix.
 */
#include "database/prepare.h"

#include "core/error.h"
#include "database/models/models.h"

namespace database {

void Prepare(orvane::Conn& conn) {
  orvane::AutoMigrateStats stats;
  try {
    models::OrvaneContext().AutoMigrateEx(conn, &stats);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "performing automatic DB migration");
  } catch (const core::Panic& p) {  // a model the mapper cannot accept
    throw core::Wrap(p.AsError(), "performing automatic DB migration");
  }
}

}  // namespace database
