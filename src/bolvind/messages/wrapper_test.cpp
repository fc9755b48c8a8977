/*
 * Drives the typed request and notification wrappers with a fake router and a fake connection, and
 * checks the JSON text, codes and messages that come out. For incoming traffic a test registers a
 * typed handler on a FakeRouter, then runs the method by its wire name with raw JSON, or calls the
 * stored closure with a RequestContext it built. For outgoing traffic a FakeConn stands in for the
 * other side: its `answer` callback replies and its `sent` list records what went out. Params are
 * decoded first, then validated, then handed over, so the error code shows how far a request got.
 */
#include "bolvind/messages/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bolvind/messages/fake_router_test.h"
#include "bolvind/messages/messages.h"

namespace bolvind::messages {
namespace {

using ::testing::ElementsAre;

// Enters `w` with a handler that answers an empty result.
template <class W>
void RegisterEmpty(FakeRouter& r, const W& w) {
  // The handler ignores its params, so code 0 in a reply means that decoding and validation both
  // passed.
  w.Register(r, [](RequestContext&, const typename W::Params&) { return typename W::Result{}; });
}
// The same for requests that the client answers: their wrappers enter a router through
// TestRegister.
template <class W>
void TestRegisterEmpty(FakeRouter& r, const W& w) {
  w.TestRegister(r, [](RequestContext&, const typename W::Params&) { return typename W::Result{}; });
}

// A value of the wrong type stops at decoding with -32700, while a missing or null one decodes as
// blank and fails validation with -32603. Params of `null` behave like `{}`: both report the two
// required keys. Unknown keys such as "bogus" are skipped.
TEST(WrapperTest, LaunchDecoding) {
  FakeRouter r;
  // Optional, so that a handler that was not called differs from one called with blank params.
  std::optional<LaunchParams> seen;
  Launch.Register(r, [&](RequestContext&, const LaunchParams& p) {
    seen = p;
    return LaunchResult{};
  });
  struct Case {
    const char* params;
    int64_t code;
    // Compared in full; nullptr skips the check, which the -32700 rows use because their text is
    // the decoder's own.
    const char* message;
    const char* cave_id;  // what the handler saw; nullptr: not called
  } cases[] = {
      {R"({"caveId":"c","prereqsDir":"p"})", 0, "", "c"},
      // Letter case only matters when a key matches exactly.
      {R"({"CAVEID":"upper","prereqsDir":"p"})", 0, "", "upper"},
      {R"({"caveid":"lower","PrereqsDir":"p","bogus":[1,2]})", 0, "", "lower"},
      {R"({"caveId":"c","prereqsDir":"p","sandbox":null,"launchArgs":null})", 0, "", "c"},
      {R"({"caveId":null,"prereqsDir":"p"})", -32603, "caveId: cannot be blank.", nullptr},
      {R"({})", -32603, "caveId: cannot be blank; prereqsDir: cannot be blank.", nullptr},
      {"null", -32603, "caveId: cannot be blank; prereqsDir: cannot be blank.", nullptr},
      {R"({"caveId":"c"})", -32603, "prereqsDir: cannot be blank.", nullptr},
      {R"({"caveId":5,"prereqsDir":"p"})", -32700, nullptr, nullptr},
      {R"({"caveId":"c","prereqsDir":"p","sandbox":"yes"})", -32700, nullptr, nullptr},
      {R"([{"caveId":"c"}])", -32700, nullptr, nullptr},
      {R"("caveId")", -32700, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The handler writes to `seen` by reference; a value left by the previous row would make a
    // rejected row look as if it had been handled.
    seen.reset();
    FakeRouter::Reply reply = r.Run("Launch", c.params);
    EXPECT_EQ(reply.code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(reply.message, c.message);
    }
    if (c.code == 0) {
      EXPECT_EQ(reply.result, "{}");
    }
    // A rejected request must not reach the handler at all, whatever the reply says.
    if (c.cave_id == nullptr) {
      EXPECT_FALSE(seen.has_value());
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the optional.
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->CaveID, c.cave_id);
      // Each accepted row spells the value "p", so one constant serves them all.
      EXPECT_EQ(seen->PrereqsDir, "p");
    }
  }
}

// In-process callers may hand over records instead of parsed JSON.
TEST(WrapperTest, ParamsHeldAsRecords) {
  FakeRouter r;
  std::vector<std::string> seen;
  Launch.Register(r, [&](RequestContext&, const LaunchParams& p) {
    seen.push_back(p.CaveID + "|" + p.PrereqsDir);
    return LaunchResult{};
  });
  LaunchParams launch;
  launch.CaveID = "c";
  launch.PrereqsDir = "p";
  RequestContext same;
  same.Params = core::record::Value::FromRecord(launch);
  // Calling the stored closure directly skips Run, so a failure arrives here as an exception and
  // not as a reply code.
  r.requests.at("Launch")(same);
  RequestContext other;
  // A record of a different type than the handler's. It must be refused before the handler runs,
  // which is why `seen` still holds a single entry at the end.
  other.Params = core::record::Value::FromRecord(FetchCaveParams{.CaveID = "from-fetch"});
  EXPECT_THROW(r.requests.at("Launch")(other), core::Error);  // no prereqsDir
  EXPECT_THAT(seen, ElementsAre("c|p"));
}

// The params are wrong twice: caveId is a number and prereqsDir is missing. Decoding fails first,
// so the code is -32700 and not the -32603 of validation. Only the key's name is looked for in the
// message, leaving the decoder free to word the rest.
TEST(WrapperTest, DecodeFailureCarriesTheDecodersMessage) {
  FakeRouter r;
  RegisterEmpty(r, Launch);
  FakeRouter::Reply reply = r.Run("Launch", R"({"caveId":5})");
  EXPECT_EQ(reply.code, -32700);
  EXPECT_THAT(reply.message, ::testing::HasSubstr("caveId"));
}

// Times, integers and nested records of a daemon-to-client request decoded
// on the client side (TestRegister runs the same adaptor).
TEST(WrapperTest, NestedTimesAndIntegers) {
  FakeRouter r;
  std::optional<InstallVersionSwitchPickParams> seen;
  InstallVersionSwitchPick.TestRegister(r, [&](RequestContext&, const InstallVersionSwitchPickParams& p) {
    seen = p;
    return InstallVersionSwitchPickResult{.Index = 2};
  });
  FakeRouter::Reply ok =
      r.Run("InstallVersionSwitchPick", R"({"cave":{"id":"c1","stats":{"installedAt":"2024-01-02T03:04:05.25+02:00",)"
                                        R"("secondsRun":12}},"upload":{},"builds":[]})");
  // Stops here with the reply's message, since the checks below make sense only for a decoded
  // request.
  ASSERT_EQ(ok.code, 0) << ok.message;
  EXPECT_EQ(ok.result, R"({"index":2})");
  // The chain tests each level before the next one is dereferenced, and ASSERT ends the test if a
  // level is empty.
  ASSERT_TRUE(seen && seen->Cave && seen->Cave->Stats.InstalledAt);
  // The time keeps its own offset and fraction: +02:00 is not turned into UTC and .25 is not
  // padded with zeros.
  EXPECT_EQ(seen->Cave->Stats.InstalledAt->Format3339Nano(), "2024-01-02T03:04:05.25+02:00");
  EXPECT_EQ(seen->Cave->Stats.SecondsRun, 12);
  // A key missing from the JSON leaves the optional time empty instead of giving it a zero time.
  EXPECT_FALSE(seen->Cave->Stats.LastTouchedAt.has_value());
  // `"builds":[]` yields a list that is present and empty, which is not the same as no list.
  ASSERT_TRUE(seen->Builds.has_value());
  EXPECT_TRUE(seen->Builds->empty());

  // One fault in each row: text that is no time, a number for a time, a fraction for an integer, a
  // string for an integer, an array for an object. None of them is coerced, not even "12".
  for (const char* bad : {
           R"({"cave":{"stats":{"installedAt":"yesterday"}},"upload":{}})",
           R"({"cave":{"stats":{"installedAt":1700000000}},"upload":{}})",
           R"({"cave":{"stats":{"secondsRun":1.5}},"upload":{}})",
           R"({"cave":{"stats":{"secondsRun":"12"}},"upload":{}})",
           R"({"cave":[],"upload":{}})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(r.Run("InstallVersionSwitchPick", bad).code, -32700);
  }
}

// Pins the exact validation text. Failures are joined with "; " and closed by one period, and in
// these rows they come in alphabetical order of key. A nested record puts its own text, period
// included, in parentheses, as in "filters: (classification: must be a valid value.)." Blank
// covers a missing or null value, an empty string, the number 0 and an empty list; an object that
// is present but empty, `{}`, passes, and so does -3.
TEST(WrapperTest, ValidationTexts) {
  FakeRouter r;
  // One router can hold all of these because Run picks the handler by wire name.
  RegisterEmpty(r, FetchShards);
  RegisterEmpty(r, FetchCaves);
  RegisterEmpty(r, FetchProfileCollections);
  RegisterEmpty(r, FetchProfileGames);
  RegisterEmpty(r, FetchCollectionGames);
  RegisterEmpty(r, FetchProfileOwnedKeys);
  RegisterEmpty(r, FetchGame);
  RegisterEmpty(r, InstallPerform);
  RegisterEmpty(r, GameFindUploads);
  RegisterEmpty(r, ProfileDataPut);
  RegisterEmpty(r, SearchGames);
  RegisterEmpty(r, TestDoubleTwice);
  RegisterEmpty(r, CleanDownloadsSearch);
  RegisterEmpty(r, DownloadsQueue);
  RegisterEmpty(r, InstallQueue);
  RegisterEmpty(r, OculusSetCave);
  RegisterEmpty(r, InstallLocationsAdd);
  TestRegisterEmpty(r, InstallVersionSwitchPick);
  TestRegisterEmpty(r, PickManifestAction);
  TestRegisterEmpty(r, InstallLocationsScanConfirmImport);
  // The set of valid values belongs to the request: sortBy "default" passes for Fetch.ProfileGames
  // and fails for Fetch.ProfileCollections. Leaving sortBy out is accepted, and so is an empty
  // `builds`, since not every list is required.
  struct Case {
    const char* method;
    const char* params;
    const char* failure;  // nullptr: accepted
  } cases[] = {
      {"Fetch.Shards", "{}", "fileId: cannot be blank; gameId: cannot be blank."},
      {"Fetch.Game", R"({"gameId":""})", "gameId: cannot be blank."},
      {"Fetch.Caves", R"({"sortBy":"name"})", "sortBy: must be a valid value."},
      {"Fetch.Caves", R"({"sortBy":"playTime","filters":{"classification":"game_mod"}})", nullptr},
      {"Fetch.Caves", R"({"filters":{"classification":"video"}})",
       "filters: (classification: must be a valid value.)."},
      {"Fetch.Caves", R"({"sortBy":"x","filters":{"classification":"video"}})",
       "filters: (classification: must be a valid value.); sortBy: must be a valid value."},
      {"Fetch.ProfileCollections", R"({"profileId":1,"sortBy":"default"})", "sortBy: must be a valid value."},
      {"Fetch.ProfileGames", R"({"profileId":1,"sortBy":"default","filters":{"paidStatus":"free"}})", nullptr},
      {"Fetch.ProfileGames", R"({"profileId":1,"filters":{"visibility":"hidden"}})",
       "filters: (visibility: must be a valid value.)."},
      {"Fetch.Collection.Games", R"({"collectionId":3})", "profileId: cannot be blank."},
      {"Fetch.ProfileOwnedKeys", R"({"profileId":1,"sortBy":"acquiredAt","filters":{"classification":"book"}})",
       nullptr},
      {"Install.Perform", "{}", "id: cannot be blank; stagingFolder: cannot be blank."},
      {"Game.FindUploads", R"({"game":{}})", nullptr},
      {"Game.FindUploads", R"({"game":null})", "game: cannot be blank."},
      {"Game.FindUploads", "{}", "game: cannot be blank."},
      {"Profile.Data.Put", R"({"profileId":1,"key":"k","value":""})", "value: cannot be blank."},
      {"Search.Games", "{}", "profileId: cannot be blank; query: cannot be blank."},
      {"Test.DoubleTwice", R"({"number":0})", "number: cannot be blank."},
      {"Test.DoubleTwice", R"({"number":-3})", nullptr},
      {"CleanDownloads.Search", R"({"roots":[]})", "roots: cannot be blank."},
      {"CleanDownloads.Search", R"({"roots":["/tmp"]})", nullptr},
      {"Downloads.Queue", "{}", "item: cannot be blank."},
      {"Downloads.Queue", R"({"item":{}})", nullptr},
      {"Install.Queue", "{}", nullptr},
      {"Oculus.SetCave", "{}", nullptr},
      {"Install.Locations.Add", R"({"id":"x"})", "path: cannot be blank."},
      {"InstallVersionSwitchPick", "{}", "cave: cannot be blank; upload: cannot be blank."},
      {"InstallVersionSwitchPick", R"({"cave":{},"upload":{},"builds":[]})", nullptr},
      {"PickManifestAction", R"({"actions":[]})", "actions: cannot be blank."},
      {"Install.Locations.Scan.ConfirmImport", R"({"numItems":0})", "numItems: cannot be blank."},
  };
  for (const Case& c : cases) {
    // Several rows share a method, so the trace needs the params too.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    FakeRouter::Reply reply = r.Run(c.method, c.params);
    if (c.failure == nullptr) {
      // On an unexpected refusal the message names the key that was rejected.
      EXPECT_EQ(reply.code, 0) << reply.message;
    } else {
      EXPECT_EQ(reply.code, -32603);
      EXPECT_EQ(reply.message, c.failure);
    }
  }
}

// A handler may return a plain record, an optional or a shared_ptr. A filled one is encoded as the
// record itself, while an empty optional and a null pointer both turn into a -32603 error that
// names the method.
TEST(WrapperTest, ResultEncodingAndMissingResults) {
  FakeRouter r;
  VersionGet.Register(r, [](RequestContext&, const VersionGetParams&) {
    return VersionGetResult{.Version = "v1", .VersionString = "v1, built today"};
  });
  SearchUsers.Register(r, [](RequestContext&, const SearchUsersParams&) { return std::optional<SearchUsersResult>(); });
  ProfileList.Register(r,
                       [](RequestContext&, const ProfileListParams&) { return std::shared_ptr<ProfileListResult>(); });
  FetchCommons.Register(
      r, [](RequestContext&, const FetchCommonsParams&) { return std::make_shared<FetchCommonsResult>(); });

  EXPECT_EQ(r.Run("Version.Get", "{}").result, R"({"version":"v1","versionString":"v1, built today"})");
  // Members of an empty params record are ignored.
  EXPECT_EQ(r.Run("Version.Get", R"({"anything":[1]})").code, 0);
  // Members that were not set are written as null, neither left out nor written as [].
  EXPECT_EQ(r.Run("Fetch.Commons", "{}").result, R"({"downloadKeys":null,"caves":null,"installLocations":null})");

  // The params are filled in so that the request gets to its handler and the error can be put down
  // to the missing result.
  FakeRouter::Reply nil = r.Run("Search.Users", R"({"profileId":1,"query":"q"})");
  EXPECT_EQ(nil.code, -32603);
  EXPECT_EQ(nil.message, "internal error: nil result for Search.Users");
  EXPECT_EQ(r.Run("Profile.List", "{}").message, "internal error: nil result for Profile.List");

  InstallLocationsScanConfirmImport.TestRegister(r,
                                                 [](RequestContext&, const InstallLocationsScanConfirmImportParams&) {
                                                   return std::optional<InstallLocationsScanConfirmImportResult>();
                                                 });
  // numItems is 3 because 0 counts as blank and would fail validation before the handler ran.
  EXPECT_EQ(r.Run("Install.Locations.Scan.ConfirmImport", R"({"numItems":3})").message,
            "internal error: nil result for Install.Locations.Scan.ConfirmImport");

  // nullptr stands for a message without params, unlike the text "null". It is refused even here,
  // where `{}` is enough.
  FakeRouter::Reply missing = r.Run("Version.Get", nullptr);
  EXPECT_EQ(missing.code, -32603);
  EXPECT_EQ(missing.message, "missing params");
}

// The wrapper keeps the code and message of a thrown error and does not fold them into a general
// -32603.
TEST(WrapperTest, HandlerErrorsPassUnchanged) {
  FakeRouter r;
  // The return type is spelled out because a lambda whose body only throws would be deduced to
  // return void.
  SystemStatFS.Register(
      r, [](RequestContext&, const SystemStatFSParams&) -> SystemStatFSResult { throw NewError(CodeNoSpaceLeft); });
  FakeRouter::Reply reply = r.Run("System.StatFS", R"({"path":"/"})");
  EXPECT_EQ(reply.code, 20000);
  EXPECT_EQ(reply.message, "No space left on device");
}

// The stub sits behind the usual decoding and validation, so -32601 is seen only with good params;
// bad ones get the same errors as with a real handler.
TEST(WrapperTest, StubAnswersNotFoundAfterDecodingAndValidation) {
  FakeRouter r;
  RegisterNotFound(r, Launch);
  FakeRouter::Reply ok = r.Run("Launch", R"({"caveId":"c","prereqsDir":"p"})");
  EXPECT_EQ(ok.code, -32601);
  EXPECT_EQ(ok.message, "Method 'Launch' not found");
  EXPECT_EQ(r.Run("Launch", R"({"caveId":1})").code, -32700);
  EXPECT_EQ(r.Run("Launch", "{}").message, "caveId: cannot be blank; prereqsDir: cannot be blank.");
}

// Call encodes the params, sends them through rc.Conn and decodes the answer into the typed
// result. `answer` is replaced before each new case while `sent` keeps growing, so later checks
// look at its last entry.
TEST(WrapperTest, DaemonToClientCall) {
  auto conn = std::make_shared<FakeConn>();
  RequestContext rc;
  rc.Conn = conn;
  // The extra member shows that unknown keys are ignored in answers as well.
  conn->answer = [](std::string_view) { return core::record::ParseJSON(R"({"number":6,"extra":true})"); };
  TestDoubleResult got = TestDouble.Call(rc, TestDoubleParams{.Number = 3});
  EXPECT_EQ(got.Number, 6);
  ASSERT_EQ(conn->sent.size(), 1u);
  EXPECT_EQ(conn->sent[0].method, "Test.Double");
  EXPECT_EQ(conn->sent[0].params, R"({"number":3})");

  // Outgoing params are not validated: the daemon sends what it has.
  conn->answer = [](std::string_view) { return core::record::ParseJSON("{}"); };
  // An answer of `{}` is no error: Index keeps its default of 0.
  EXPECT_EQ(PickUpload.Call(rc, PickUploadParams{}).Index, 0);
  EXPECT_EQ(conn->sent.back().params, R"({"uploads":null})");

  // An answer that does not decode, and the client's error, reach the caller.
  conn->answer = [](std::string_view) { return core::record::ParseJSON(R"({"index":"first"})"); };
  EXPECT_THROW(PickManifestAction.Call(rc, PickManifestActionParams{}), core::Error);
  conn->answer = [](std::string_view) -> core::record::Value { throw NewError(CodeOperationAborted); };
  // Caught by hand, since EXPECT_THROW would check the type but not the code.
  try {
    AcceptLicense.Call(rc, AcceptLicenseParams{.Text = "EULA"});
    // Without this line a call that returned normally would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(IsCode(e, CodeOperationAborted));
  }

  // The client half of a client-to-daemon request goes the same way.
  conn->answer = [](std::string_view) { return core::record::ParseJSON(R"({"version":"v2"})"); };
  EXPECT_EQ(VersionGet.TestCall(rc, {}).Version, "v2");
  EXPECT_EQ(conn->sent.back().method, "Version.Get");
  EXPECT_EQ(conn->sent.back().params, "{}");
}

// The interceptor is entered for "Progress" alone and takes the place of the connection, so three
// notifications lead to one intercepted entry and two sent ones.
TEST(WrapperTest, NotifyGoesThroughTheRequestsInterceptors) {
  auto conn = std::make_shared<FakeConn>();
  RequestContext rc;
  rc.Conn = conn;
  std::vector<std::string> intercepted;
  rc.InterceptNotification("Progress", [&](std::string_view method, const core::record::Value& params) {
    intercepted.push_back(std::string(method) + " " + core::record::ToJSON(params));
  });
  Progress.Notify(rc, ProgressNotification{.Progress = 0.5, .ETA = 2, .BPS = 1024});
  MetaFlowEstablished.Notify(rc, MetaFlowEstablishedNotification{.PID = 42});
  LaunchRunning.Notify(rc, LaunchRunningNotification{});
  EXPECT_THAT(intercepted, ElementsAre(R"(Progress {"progress":0.5,"eta":2,"bps":1024})"));
  ASSERT_EQ(conn->sent.size(), 2u);
  EXPECT_EQ(conn->sent[0].method, "MetaFlowEstablished");
  EXPECT_EQ(conn->sent[0].params, R"({"pid":42})");
  EXPECT_EQ(conn->sent[1].method, "LaunchRunning");
  EXPECT_EQ(conn->sent[1].params, "{}");
}

// A notification has no reply that could carry an error, so one that does not decode is dropped
// without calling the handler. Of the four inputs, "seven" and [] are dropped, while null decodes
// as an empty record with PID 0, hence 7 and 0.
TEST(WrapperTest, ClientHalfOfANotificationDropsWhatDoesNotDecode) {
  FakeRouter r;
  std::vector<int64_t> pids;
  LaunchExited.Register(r, [&](RequestContext&, const LaunchExitedNotification& n) { pids.push_back(n.PID); });
  for (const char* params : {R"({"pid":7})", R"({"pid":"seven"})", "[]", "null"}) {
    RequestContext rc;
    rc.Params = core::record::ParseJSON(params);
    // The closure is called without a guard: an exception for bad params would fail the test.
    r.notifications.at("LaunchExited")(rc);
  }
  EXPECT_THAT(pids, ElementsAre(7, 0));
}

// Redaction depends on the write options: the default output keeps the secret.
TEST(WrapperTest, SecretsAreMaskedInRedactedOutput) {
  HTMLLaunchParams html{.RootFolder = "/g", .IndexPath = "index.html", .Args = {}, .Env = {{{"API_KEY", "k"}}}};
  std::string redacted = core::record::ToJSON(html, core::record::WriteOptions::Redacted());
  // Looks for the variable's name, not its value: even the names in Env stay out of redacted
  // output.
  EXPECT_EQ(redacted.find("API_KEY"), std::string::npos) << redacted;
  EXPECT_EQ(
      core::record::ToJSON(ProfileLoginWithAPIKeyParams{.APIKey = "sekrit"}, core::record::WriteOptions::Redacted())
          .find("sekrit"),
      std::string::npos);
  EXPECT_EQ(core::record::ToJSON(MetaAuthenticateParams{.Secret = "sekrit"}), R"({"secret":"sekrit"})");
}

}  // namespace
}  // namespace bolvind::messages
