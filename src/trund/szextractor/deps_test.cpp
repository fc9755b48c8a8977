/*
 * Tests provisioning against real files: libraries are copied from the test executable's folder
 * into scratch folders, and zip archives staged on disk stand in for the download source. The
 * fixture gives each of its tests a folder of its own and collects consumer messages in a log,
 * which the tests search to see which path was taken. The source location is shared by the whole
 * run, so tests that stage an archive there remove it at the end. The zip command must be
 * installed.
 */
#include "trund/szextractor/deps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/ranges.h>

#include "trund/szextractor/formulas/formulas.h"

namespace trund::szextractor {
namespace {

namespace fs = std::filesystem;

// The genuine libraries must lie beside the test binary, since only they match the digests in the
// table.
fs::path BuildFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class DepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test a new path. Provisioning remembers folders that succeeded, so a
    // reused path would be skipped without any check.
    static int n = 0;
    root_ = fs::temp_directory_path() / fmt::format("szdeps_{}_{}", getpid(), n++);
    folder_ = root_ / "bin";
    fs::create_directories(folder_);
    consumer_.OnMessage = [this](std::string_view level, std::string_view msg) {
      log_ += fmt::format("{}: {}\n", level, msg);
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  void Install(const std::string& name) { fs::copy_file(BuildFolder() / name, folder_ / name); }

  // A source zip under `root_` holding `names` (files of the build, or `bad` bytes).
  std::string MakeSource(const std::string& zip, const std::vector<std::string>& names, bool bad = false) {
    fs::path staging = root_ / ("stage_" + zip);
    fs::create_directories(staging);
    for (const auto& n : names) {
      if (bad) {
        std::ofstream(staging / n) << "not the library";
      } else {
        fs::copy_file(BuildFolder() / n, staging / n);
      }
    }
    // Run from inside the staging folder so that entries carry bare names, which the fetch
    // compares exactly.
    std::string cmd = fmt::format("cd {} && zip -q ../{} {}", staging.string(), zip, fmt::join(names, " "));
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return (root_ / zip).string();
  }

  fs::path root_, folder_;
  quarn::state::Consumer consumer_;
  std::string log_;
};

// Pins the order of entries and digests as well; the exact message expected in
// VerifyNamesTheRefusedFile depends on both.
TEST_F(DepsTest, RowNamesTheBuiltFiles) {
  auto spec = getDepSpec();
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->Entries.size(), 2u);
  EXPECT_EQ(spec->Entries[0].Name, "7z.so");
  EXPECT_EQ(spec->Entries[1].Name, "libdrevko.so");
  for (const auto& e : spec->Entries) {
    ASSERT_EQ(e.Hashes.size(), 2u);
    EXPECT_EQ(e.Hashes[0].Algo, "sha1");
    EXPECT_EQ(e.Hashes[0].Value.size(), 40u);
    EXPECT_EQ(e.Hashes[1].Algo, "sha256");
    EXPECT_EQ(e.Hashes[1].Value.size(), 64u);
    EXPECT_EQ(e.Size, static_cast<int64_t>(fs::file_size(BuildFolder() / e.Name)));
  }
  ASSERT_EQ(spec->Sources.size(), 1u);
  EXPECT_TRUE(spec->Sources[0].ends_with("/libdrevko/linux-amd64/1.7.0/.zip"));
}

TEST_F(DepsTest, IntactFilesNeedNothing) {
  Install("7z.so");
  Install("libdrevko.so");
  EnsureDepsIn(folder_.string(), &consumer_);
  // This text is logged as soon as one file fails its check, so its absence shows both were
  // accepted as they were.
  EXPECT_EQ(log_.find("Healing"), std::string::npos) << log_;
  VerifyDepsIn(folder_.string());
}

// Fetches from the row's first source, which the test points at a local zip.
TEST_F(DepsTest, HealsOnlyTheMissingOrDamagedFile) {
  Install("7z.so");
  std::ofstream(folder_ / "libdrevko.so") << "damaged";
  // The archive below holds 7z.so too, so an unchanged time shows that only the failing file was
  // replaced.
  auto before = fs::last_write_time(folder_ / "7z.so");
  auto spec = getDepSpec();
  fs::create_directories(fs::path(spec->Sources[0]).parent_path());
  // The table's source is fixed at first use; stage the zip where it points.
  std::string zip = MakeSource("src.zip", {"7z.so", "libdrevko.so"});
  fs::copy_file(zip, spec->Sources[0], fs::copy_options::overwrite_existing);
  EnsureDepsIn(folder_.string(), &consumer_);
  EXPECT_NE(log_.find("Healing 1 dependencies..."), std::string::npos) << log_;
  EXPECT_NE(log_.find("libdrevko.so ("), std::string::npos) << log_;
  EXPECT_NE(log_.find("Installed "), std::string::npos) << log_;
  EXPECT_EQ(fs::last_write_time(folder_ / "7z.so"), before);
  VerifyDepsIn(folder_.string());
  struct stat st {};
  ASSERT_EQ(stat((folder_ / "libdrevko.so").c_str(), &st), 0);
  // umask can be read only by setting it, so the old value is put back at once. A mask of 022
  // leaves 0755, and 077 leaves 0700.
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  fs::remove(spec->Sources[0]);
}

TEST_F(DepsTest, FailedHealingIsAnErrorAndLeavesNoBadFile) {
  auto spec = getDepSpec();
  fs::create_directories(fs::path(spec->Sources[0]).parent_path());
  struct Case {
    std::vector<std::string> names;
    bool bad;
    std::string message;
  };
  // The first archive lacks a file, so 7z.so is installed before the count fails. The second has
  // both names with wrong bytes, so the digest check stops at the first file.
  for (const Case& c : {Case{{"7z.so"}, false, "Found only 1 files of the required 2"},
                        Case{{"7z.so", "libdrevko.so"}, true, "hash mismatch"}}) {
    SCOPED_TRACE(c.message);
    // The same folder can serve both cases because a failed run is not remembered as done.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Gives "sfalse.zip" and "strue.zip", so neither the staging folders nor the archives of the
    // two cases mix.
    std::string zip = MakeSource(fmt::format("s{}.zip", c.bad), c.names, c.bad);
    fs::copy_file(zip, spec->Sources[0], fs::copy_options::overwrite_existing);
    try {
      EnsureDepsIn(folder_.string(), &consumer_);
      FAIL() << "healing succeeded";
    } catch (const core::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("installing 7-zip libraries: ")) << e.what();
    }
    EXPECT_NE(log_.find("Error while installing dependencies: "), std::string::npos);
    // Checked for wrong bytes only; the short archive rightly leaves a good 7z.so behind.
    if (c.bad) {
      EXPECT_FALSE(fs::exists(folder_ / "7z.so"));
      EXPECT_FALSE(fs::exists(folder_ / "libdrevko.so"));
    }
    EXPECT_THROW(VerifyDepsIn(folder_.string()), core::Error);
  }
  fs::remove(spec->Sources[0]);
}

TEST_F(DepsTest, UnreachableSourceIsAnError) {
  auto spec = getDepSpec();
  // Removing a file that is not there is no error, so this works whether or not an earlier test
  // staged one.
  fs::remove(spec->Sources[0]);
  EXPECT_THROW(EnsureDepsIn(folder_.string(), &consumer_), core::Error);
  EXPECT_NE(log_.find("Healing 2 dependencies..."), std::string::npos) << log_;
}

// The damaged file is the row's first entry and SHA-1 its first digest, hence the exact text
// expected.
TEST_F(DepsTest, VerifyNamesTheRefusedFile) {
  Install("libdrevko.so");
  std::string bytes(100, 'x');
  std::ofstream(folder_ / "7z.so") << bytes;
  try {
    VerifyDepsIn(folder_.string());
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "7-zip library 7z.so refused: [7z.so] sha1 hash mismatch");
  }
}

// Loads from the test executable's own folder, and passes null to show that no consumer is needed.
TEST(GetLibTest, LoadsOnceAndKeepsTheInstance) {
  auto& a = GetLib(nullptr);
  auto& b = GetLib(nullptr);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.GetVersion(), "drevko 1.7.0");
}

}  // namespace
}  // namespace trund::szextractor

// The source base has to be set before any test asks for the row, because the table fixes its
// sources at first use. The process id keeps parallel runs apart.
int main(int argc, char** argv) {
  // Sources inside a scratch folder instead of the distribution service.
  trund::szextractor::formulas::SetSourceBase(
      (std::filesystem::temp_directory_path() / fmt::format("szdeps_src_{}", getpid())).string());
  ::testing::InitGoogleTest(&argc, argv);
  // Kept so that the scratch sources can be removed before the result is returned.
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / fmt::format("szdeps_src_{}", getpid()));
  return rc;
}
