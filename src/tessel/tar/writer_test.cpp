/*
 * Checks the tar writer in three ways: reading its output back with the project's own Reader,
 * listing and extracting it with the system's tar command, and giving it data that disagrees with
 * the declared size. The first two share the entry list from Entries and the in-memory archive
 * built by Archive, so a new case added to the list is covered by both.
 */
#include "tessel/tar/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/io/buffer.h"
#include "core/io/os_file.h"

namespace tessel::tar::writer_test {
namespace {

struct Entry {
  std::string name;
  uint8_t type;
  std::string data;
  std::string link;
  int64_t mode;
};

// The data sizes cover the padding cases: 0 and 512 bytes need none, 1000 bytes need 24. The
// 155-byte name and the 120-byte link target are too long for the 100-byte ustar fields and go
// through PAX.
std::vector<Entry> Entries() {
  std::vector<Entry> v = {
      {".", kTypeDir, "", "", 0755},
      {"a.txt", kTypeReg, "hello\n", "", 0644},
      {"empty", kTypeReg, "", "", 0600},
      {"bin/run", kTypeReg, std::string(1000, 'x'), "", 0755},
      {"lnk", kTypeSymlink, "", "a.txt", 0777},
      {"long/" + std::string(150, 'n'), kTypeReg, std::string(512, 'y'), "", 0644},
      {"far", kTypeSymlink, "", std::string(120, 't'), 0777},
  };
  // Names around the lengths where a PAX record's own length gains a digit.
  for (size_t n : {80, 88, 89, 90, 91, 190, 989, 990, 991}) {
    // The number makes each first path component unique, so no name is a parent of another. A
    // slash every 50 bytes keeps components below the usual 255-byte file name limit when tar
    // extracts them.
    std::string name = "n" + std::to_string(n);
    while (name.size() < n) name += (name.size() % 50 == 0) ? '/' : 'p';
    v.push_back({name, kTypeReg, "z", "", 0644});
  }
  return v;
}

std::vector<std::byte> Archive(const std::vector<Entry>& entries) {
  core::io::BufferWriter out;
  Writer w(out);
  for (const Entry& e : entries) {
    Header h;
    h.Name = e.name;
    h.Typeflag = e.type;
    h.Mode = e.mode;
    h.Size = int64_t(e.data.size());
    h.Linkname = e.link;
    h.ModTime = core::Time::FromUnix(1600000000);
    w.WriteHeader(h);
    // Also called with empty data for directories and links, which the writer accepts.
    w.Write(core::io::AsBytes(e.data));
  }
  w.Close();
  return out.Take();
}

TEST(TarWriter, RoundTripThroughOurReader) {
  auto entries = Entries();
  auto bytes = Archive(entries);
  EXPECT_EQ(bytes.size() % 512, 0u);
  core::io::BytesReader in(std::move(bytes));
  Reader r(in);
  for (const Entry& e : entries) {
    auto h = r.Next();
    ASSERT_TRUE(h) << e.name;
    EXPECT_EQ(h->Name, e.name);
    EXPECT_EQ(h->Typeflag, e.type);
    EXPECT_EQ(h->Linkname, e.link);
    EXPECT_EQ(h->Mode, e.mode);
    EXPECT_EQ(h->ModTime.Unix(), 1600000000);
    std::string data;
    // Smaller than the larger entries, so their data arrives over several reads.
    std::array<std::byte, 300> buf;
    while (size_t n = r.Read(buf)) data += core::io::AsString(std::span(buf).first(n));
    EXPECT_EQ(data, e.data);
  }
  EXPECT_FALSE(r.Next());
}

TEST(TarWriter, GnuTarReadsIt) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs apart.
  fs::path dir = fs::temp_directory_path() / ("tarwriter-" + std::to_string(::getpid()));
  fs::create_directories(dir / "x");
  auto bytes = Archive(Entries());
  core::io::WriteFileAtomic((dir / "a.tar").string(), bytes, 0644);
  // Extraction runs only if the listing succeeds; the list file also catches the listing's error
  // output, which the assertion prints on failure.
  std::string cmd = "tar -tvvf " + (dir / "a.tar").string() + " > " + (dir / "list").string() + " 2>&1 && tar -xf " +
                    (dir / "a.tar").string() + " -C " + (dir / "x").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << core::io::AsString(core::io::ReadFile((dir / "list").string()));
  std::string list(core::io::AsString(core::io::ReadFile((dir / "list").string())));
  // The owner 0/0 comes from the ids Archive leaves unset, and the date from 1600000000, which is
  // 2020-09-13 12:26:40 UTC.
  EXPECT_NE(list.find("-rwxr-xr-x 0/0            1000 2020-09-13"), std::string::npos) << list;
  EXPECT_NE(list.find("lnk -> a.txt"), std::string::npos) << list;
  EXPECT_EQ(core::io::AsString(core::io::ReadFile((dir / "x/long/" / std::string(150, 'n')).string())),
            std::string(512, 'y'));
  // The link's target does not exist, so the link itself is read instead of being followed.
  EXPECT_EQ(fs::read_symlink(dir / "x/far").string(), std::string(120, 't'));
  fs::remove_all(dir);
}

TEST(TarWriter, SizeMistakes) {
  core::io::BufferWriter out;
  Writer w(out);
  Header h;
  h.Name = "f";
  h.Typeflag = kTypeReg;
  h.Size = 3;
  w.WriteHeader(h);
  // The refused four bytes must not count: after "ab", one of the three declared bytes is still
  // owed, and Close has to report exactly that.
  EXPECT_THROW(w.Write(core::io::AsBytes("four")), core::Error);
  w.Write(core::io::AsBytes("ab"));
  try {
    w.Close();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "archive/tar: missed writing 1 bytes");
  }
}

}  // namespace
}  // namespace tessel::tar::writer_test
