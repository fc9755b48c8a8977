/*
 * Exercises the staging context against real files in a temporary folder: each test opens a
 * context, loads or saves subcontexts, then compares the raw text of the staging files or the
 * messages the request's consumer received. The fixture owns the folder, the message list and the
 * secret box, so a test can open several contexts in turn over the same folder and key. Exact
 * strings are compared because a later run must be able to read what an earlier one wrote.
 */
#include "cmd/operate/context.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bolvind/request_context.h"
#include "core/record/json.h"
#include "database/secrets.h"
#include "keplin/save_consumer.h"

namespace cmd::operate {
namespace {

namespace fs = std::filesystem;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the folder itself is not made here,
    // so LoadContext has to create it with its parents.
    dir_ = fs::temp_directory_path() / ("operate-context-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    rc_.Ctx = core::Background();
    // Messages are kept as "level: text", which is why the tests look for prefixes such as
    // "warning: ".
    rc_.Consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      messages_.push_back(std::string(level) + ": " + std::string(msg));
    };
    box_ = database::SecretBox::Ephemeral();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Passes box_ as the sealing box, so contexts opened one after another can read each other's
  // secrets until a test replaces it.
  std::unique_ptr<OperationContext> Open() {
    return OperationContext::LoadContext(core::Background(), rc_, Stage(), box_);
  }
  std::string Stage() const { return (dir_ / "stage").string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / "stage" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& body) {
    fs::create_directories(dir_ / "stage");
    std::ofstream(dir_ / "stage" / name, std::ios::binary) << body;
  }

  fs::path dir_;
  bolvind::RequestContext rc_;
  std::vector<std::string> messages_;
  std::shared_ptr<const database::SecretBox> box_;
};

TEST_F(ContextTest, FilesByteForByte) {
  auto oc = Open();
  EXPECT_EQ(Read(kPidFile), "{\"pid\":" + std::to_string(::getpid()) + "}");
  MetaSubcontext meta;
  InstallSubcontext install;
  oc->Load(meta);
  oc->Load(install);
  EXPECT_TRUE(messages_.empty());  // no context file: silent

  install.Data.DownloadSessionID = "s<1>&";
  install.Data.UpgradePathIndex = 2;
  install.Data.InstallerInfo = std::make_shared<installer::InstallerInfo>();
  install.Data.InstallerInfo->Type = "archive";
  auto e = std::make_shared<keplin::Entry>();
  e->CanonicalPath = "a.txt";
  e->Kind = keplin::EntryKindFile;
  install.Data.InstallerInfo->Entries.push_back(e);
  install.Data.FirstInstallResult = std::make_shared<installer::InstallResult>();
  install.Data.FirstInstallResult->Files = {"a.txt"};
  oc->Save(install);
  // Members of "install" that are empty are left out, while the nested records write their zeros,
  // nulls and empty strings. "meta" was loaded but neither found nor saved, so it has no member
  // here.
  EXPECT_EQ(Read(kContextFile),
            "{\"install\":{\"downloadSessionId\":\"s\\u003c1\\u003e\\u0026\",\"installerInfo\":{\"Type\":\"archive\","
            "\"ArchiveInfo\":null,\"Entries\":[{\"CanonicalPath\":\"a.txt\",\"Kind\":2,\"Mode\":0,\"CompressedSize\":0,"
            "\"UncompressedSize\":0,\"WriteOffset\":0,\"Linkname\":\"\"}]},\"firstInstallResult\":{\"Files\":[\"a.txt\"],"
            "\"MSIProductCode\":\"\"},\"upgradePathIndex\":2}}\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "stage" / kContextFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  oc->Consumer().Warn("w <b>");
  // A level the log does not know is written as 30, while the request's consumer still gets the
  // name "odd" unchanged.
  oc->Consumer().OnMessage("odd", "x");
  std::string log = Read(kLogFile);
  auto nl = log.find('\n');
  std::string first = log.substr(0, nl);
  // Only the start of the line is compared, since the time that follows differs on each run.
  EXPECT_EQ(first.rfind("{\"level\":40,\"msg\":\"w \\u003cb\\u003e\",\"name\":\"bolvin\",\"time\":", 0), 0u) << first;
  EXPECT_NE(log.find("{\"level\":30,\"msg\":\"x\",\"name\":\"bolvin\",\"time\":"), std::string::npos);
  EXPECT_EQ(messages_.back(), "odd: x");  // the request's consumer got it too

  oc->Retire();
  EXPECT_FALSE(fs::exists(Stage()));
  oc->Release();  // after Retire: nothing visible
}

TEST_F(ContextTest, WeakTypedLoadAndUntouchedMembers) {
  Write(kContextFile,
        R"({"meta":{"caveId":"c1","noCave":"true","game":{"id":"7","title":"T"},"zzz":1},)"
        R"("install":{"upgradePathIndex":"2","installerInfo":{"Type":"naked"}}})");
  auto oc = Open();
  InstallSubcontext install;
  oc->Load(install);
  EXPECT_EQ(install.Data.UpgradePathIndex, 2);
  ASSERT_TRUE(install.Data.InstallerInfo);
  EXPECT_EQ(install.Data.InstallerInfo->Type, "naked");
  // A second Load of the same key is refused with a warning, so it cannot overwrite progress the
  // engine has since made in the record.
  oc->Load(install);
  EXPECT_EQ(messages_.back(), "warning: Refusing to load subcontext install a second time");

  MetaSubcontext meta;
  oc->Load(meta);
  // The string "true" fills a bool and the string "7" an integer, as loading is weakly typed.
  EXPECT_TRUE(meta.Data.NoCave);
  EXPECT_EQ(meta.Data.Game->ID, 7);
  // Saving "install" writes "meta" as it was read, its members sorted.
  oc->Save(install);
  // "meta" was loaded but not saved, so its strings stay strings and the unknown "zzz" survives.
  std::string text = Read(kContextFile);
  EXPECT_EQ(text.substr(text.find("\"meta\":")),
            "\"meta\":{\"caveId\":\"c1\",\"game\":{\"id\":\"7\",\"title\":\"T\"},\"noCave\":\"true\",\"zzz\":1}}\n");
}

TEST_F(ContextTest, BadContextFileWarnsAndStartsEmpty) {
  Write(kContextFile, "not json");
  auto oc = Open();
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.back().rfind("warning: While decoding context from ", 0), 0u) << messages_.back();
  InstallSubcontext install;
  oc->Load(install);
  EXPECT_EQ(install.Data.UpgradePathIndex, 0);
  // Saving replaces the unreadable file; the index is 0 and thus omitted, which leaves an empty
  // record.
  oc->Save(install);
  EXPECT_EQ(Read(kContextFile), "{\"install\":{}}\n");
}

TEST_F(ContextTest, GameAccessIsSealed) {
  {
    auto oc = Open();
    MetaSubcontext meta;
    meta.Data.Access = std::make_shared<GameAccess>();
    meta.Data.Access->APIKey = "secret-key";
    meta.Data.Access->Credentials.DownloadKeyID = 9;
    meta.Data.Access->Credentials.Password = "pw";
    oc->Save(meta);
    // Sealing applies to the text written, so the running operation can go on using the key.
    EXPECT_EQ(meta.Data.Access->APIKey, "secret-key");  // the record in memory stays clear
  }
  std::string text = Read(kContextFile);
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
  EXPECT_EQ(text.find("\"pw\""), std::string::npos);
  EXPECT_NE(text.find("\"api_key\":\"vsec1:"), std::string::npos);
  // The download key's number is no secret and stays readable.
  EXPECT_NE(text.find("\"downloadKeyId\":9"), std::string::npos);
  {
    auto oc = Open();
    MetaSubcontext meta;
    oc->Load(meta);
    ASSERT_TRUE(meta.Data.Access);
    EXPECT_EQ(meta.Data.Access->APIKey, "secret-key");
    EXPECT_EQ(meta.Data.Access->Credentials.Password, "pw");
  }
  // A box with a different key cannot open the sealed values, and the whole access loads as null
  // rather than with unreadable fields.
  box_ = database::SecretBox::Ephemeral();  // another key
  auto oc = Open();
  MetaSubcontext meta;
  oc->Load(meta);
  EXPECT_EQ(meta.Data.Access, nullptr);
}

TEST_F(ContextTest, UncreatableStagingFolder) {
  fs::create_directories(dir_);
  // A regular file where the folder should be makes creating it fail.
  std::ofstream(dir_ / "stage") << "a file";
  try {
    Open();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("creating staging folder: ", 0), 0u) << e.Message();
  }
}

}  // namespace
}  // namespace cmd::operate
