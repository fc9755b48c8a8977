/*
 * Manages the stored profiles and their text settings. Login is the one handler with several
 * steps: it asks the service whose key it was given, removes the old profiles, restarts the peer
 * node if it was on, and stores the new profile. The others work on the database alone, apart from
 * the ProfileClient call that precedes each settings access.
 */
#include "endpoints/profile/profile.h"

#include "bolvind/messages/profile.h"
#include "bolvind/request_context.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "p2p/p2p.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"

namespace endpoints::profile {

namespace {

using orvane::SqlValue;

// Copies chosen fields only; the API key is left out, so it does not reach a reply.
std::shared_ptr<bolvind::Profile> ToProtocol(const models::Profile& p) {
  auto out = std::make_shared<bolvind::Profile>();
  out->ID = p.ID;
  out->LastConnected = p.LastConnected;
  out->User = p.User;
  return out;
}

bolvind::ProfileListResult List(bolvind::RequestContext& rc, const bolvind::ProfileListParams&) {
  bolvind::ProfileListResult res;
  rc.WithConn([&](database::Conn& conn) {
    auto profiles = models::AllProfiles(conn);
    // ToProtocol hands on the User pointer as it finds it, so the association is loaded before the
    // conversion.
    models::MustPreload(conn, profiles, orvane::Assoc("User"));
    std::vector<std::shared_ptr<bolvind::Profile>> out;
    for (const auto& p : profiles) out.push_back(ToProtocol(*p));
    if (!out.empty()) res.Profiles = std::move(out);
  });
  return res;
}

// Node operations whose failures a login does not examine.
void Quietly(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error&) {
    // The login goes on without the node.
  } catch (const core::Panic&) {
    // The login goes on without the node.
  }
}

bolvind::ProfileLoginWithAPIKeyResult LoginWithAPIKey(bolvind::RequestContext& rc,
                                                      const bolvind::ProfileLoginWithAPIKeyParams& params) {
  if (params.APIKey.empty()) throw core::New("apiKey cannot be empty");
  // The service is asked before anything local changes: a key it refuses throws here and leaves
  // profiles and node as they were.
  vestapi::GetProfileResponse reply = rc.Client(params.APIKey)->GetProfile();
  if (!reply.User) throw core::New("the service answered no user for this API key");

  // The node's state is read before Disable, which would change it. A node that was enabled
  // without transfers gets Disable and Enable, but no EnableTransfers.
  p2p::Service* node = rc.P2PNode.get();
  const bool enabled = node != nullptr && node->Enabled();
  const bool transfers = node != nullptr && node->TransfersEnabled();

  // At most one profile: the old ones go before the node restarts under the
  // new account and before the new row exists.
  rc.WithConn([&](database::Conn& conn) {
    for (const auto& p : models::AllProfiles(conn)) {
      models::Delete<models::Profile>(conn, orvane::Eq({{"id", p->ID}}));
    }
  });
  if (node != nullptr) {
    // Each step has its own Quietly, so a failing Disable does not keep Enable from being tried.
    // Disable is called even when the node was off.
    Quietly([&] { node->Disable(); });
    if (enabled) Quietly([&] { node->Enable(); });
    if (enabled && transfers) Quietly([&] { node->EnableTransfers(); });
  }

  models::Profile profile;
  profile.ID = reply.User->ID;
  profile.APIKey = params.APIKey;
  profile.UpdateFromUser(reply.User);
  rc.WithConn([&](database::Conn& conn) { profile.Save(conn); });
  return {ToProtocol(profile)};
}

bolvind::ProfileForgetResult Forget(bolvind::RequestContext& rc, const bolvind::ProfileForgetParams& params) {
  if (params.ProfileID == 0) throw core::New("profileId must be set");
  rc.WithConn([&](database::Conn& conn) {
    models::Delete<models::Profile>(conn, orvane::Eq({{"id", params.ProfileID}}));
  });
  // The answer is true whether or not a row had this id; only an exception changes the outcome.
  return {true};
}

bolvind::ProfileDataPutResult DataPut(bolvind::RequestContext& rc, const bolvind::ProfileDataPutParams& params) {
  // The client itself is not used. If this call throws, the request ends before anything is
  // written.
  rc.ProfileClient(params.ProfileID);
  rc.WithConn([&](database::Conn& conn) {
    models::ProfileData row{params.ProfileID, params.Key, params.Value};
    models::Save(conn, &row);
  });
  return {};
}

bolvind::ProfileDataGetResult DataGet(bolvind::RequestContext& rc, const bolvind::ProfileDataGetParams& params) {
  rc.ProfileClient(params.ProfileID);
  bolvind::ProfileDataGetResult res;
  rc.WithConn([&](database::Conn& conn) {
    models::ProfileData row;
    // Profile id and key together select the row. Without one, OK is false and Value stays
    // untouched, which tells a missing key from a stored empty text.
    res.OK =
        models::SelectOne(conn, &row, orvane::Eq({{"profile_id", params.ProfileID}, {"key", SqlValue(params.Key)}}));
    if (res.OK) res.Value = row.Value;
  });
  return res;
}

}  // namespace

void Register(bolvind::messages::router& r) {
  bolvind::messages::ProfileList.Register(r, &List);
  bolvind::messages::ProfileLoginWithAPIKey.Register(r, &LoginWithAPIKey);
  bolvind::messages::ProfileForget.Register(r, &Forget);
  bolvind::messages::ProfileDataPut.Register(r, &DataPut);
  bolvind::messages::ProfileDataGet.Register(r, &DataGet);
}

}  // namespace endpoints::profile
