#include "endpoints/profile/profile.h"

#include "bolvind/messages/profile.h"
#include "bolvind/messages/stub.h"

namespace endpoints::profile {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, ProfileList);
  RegisterNotFound(r, ProfileLoginWithAPIKey);
  RegisterNotFound(r, ProfileForget);
  RegisterNotFound(r, ProfileDataPut);
  RegisterNotFound(r, ProfileDataGet);
}

}  // namespace endpoints::profile
