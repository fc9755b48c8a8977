/*
 * Describes LogNotification for JSON: level first, then message, both written even when empty.
 */
#include "bolvind/types_log.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(LogNotification) {
  FIELD(Level);
  FIELD(Message);
}

}  // namespace bolvind
