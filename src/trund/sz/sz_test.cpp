/*
 * Tests the binding against real archives and real library files. The suite builds its archives
 * once with the 7z, tar and xz commands and shares one Lib; each SzTest that needs an archive
 * opens it from memory with a reader, stream and handle of its own. Other tests call the read and
 * seek callbacks directly, check the code-to-error mapping, or load damaged libraries in child
 * processes, so that neither the exit nor the loaded library touches the main one. The commands
 * must be on the path, and libdrevko.so, 7z.so and libdrevko_partial_test.so next to the test
 * executable.
 */
#include "trund/sz/sz.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "trund/sz/loader.h"

namespace trund::sz {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a wrong name shows up later, as an
// archive that fails to open.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same folder from which NewLib loads libdrevko.so.
fs::path ExeFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A reader over a string that gives fewer bytes than asked only at the end of its data, which is
// the behaviour Callbacks::Read counts on.
class BytesAt : public ReaderAtCloser {
 public:
  explicit BytesAt(std::string data) : data_(std::move(data)) {}
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override {
    // Without this test the subtraction below would wrap around for an offset past the end. With
    // 10 bytes, a request for 64 at offset 8 gives 2.
    if (offset >= static_cast<int64_t>(data_.size())) return 0;
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  void Close() override {}
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// Keeps what was written and counts the closes, so that tests can demand exactly one.
class Collect : public core::io::WriteCloser {
 public:
  void Write(core::io::ConstByteSpan d) override { text.append(reinterpret_cast<const char*>(d.data()), d.size()); }
  void Close() override { ++closes; }
  std::string text;
  int closes = 0;
};

// Archives made with the 7z tool from a small tree.
class SzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = new fs::path(fs::temp_directory_path() / ("sz_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_ / "tree/sub");
    std::ofstream(*dir_ / "tree/a.txt") << "alpha\n";
    // 100004 bytes that compress to very little: large content, yet an archive short enough for
    // TruncatedArchivesFailCleanly to try every length. The differing tail shows that the end
    // arrived too.
    std::ofstream(*dir_ / "tree/sub/b.bin") << std::string(100000, 'b') + "tail";
    std::ofstream(*dir_ / "tree/c.txt") << "gamma gamma\n";
    // Solid puts the files into one compressed block, while -ms=off below compresses each by
    // itself; the two make the library take different paths to the same content.
    Run("cd " + (*dir_ / "tree").string() + " && 7z a -bd -ms=on ../solid.7z a.txt sub c.txt >/dev/null");
    Run("cd " + (*dir_ / "tree").string() + " && 7z a -bd -ms=off ../flat.7z a.txt sub c.txt >/dev/null");
    Run("cd " + (*dir_ / "tree").string() + " && 7z a -bd -tzip ../z.zip a.txt sub c.txt >/dev/null");
    // A password alone encrypts the content and leaves the names readable; -mhe=on in the next
    // command encrypts the headers as well. PasswordRequired depends on this difference.
    Run("cd " + (*dir_ / "tree").string() + " && 7z a -bd -pSecret ../pw.7z a.txt >/dev/null");
    Run("cd " + (*dir_ / "tree").string() + " && 7z a -bd -pSecret -mhe=on ../pwh.7z a.txt >/dev/null");
    // The link and the mode are for TarModesAndLinks. They come after the 7z and zip archives,
    // which therefore hold c.txt with its original mode.
    Run("cd " + (*dir_ / "tree").string() + " && ln -s a.txt link && chmod 750 c.txt && tar cf ../t.tar a.txt c.txt link");
    Run("xz -k -c " + (*dir_ / "tree/c.txt").string() + " > " + (*dir_ / "c.txt.xz").string());
    // The first NewLib of the suite, which also loads libdrevko.so. The suite owns the raw pointer
    // until TearDownTestSuite deletes it.
    lib_ = NewLib().release();
  }
  static void TearDownTestSuite() {
    delete lib_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  static void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // The order of the members matters: they are destroyed from last to first, so the archive goes
  // before the stream it reads from, and the stream before its reader.
  struct Opened {
    std::unique_ptr<BytesAt> reader;
    std::unique_ptr<InStream> in;
    std::unique_ptr<Archive> arc;
  };
  static Opened Open(const std::string& name, bool by_signature = true, std::string ext = "") {
    Opened o;
    o.reader = std::make_unique<BytesAt>(Slurp(*dir_ / name));
    // The stream keeps a plain pointer to the reader. Returning Opened moves only the unique_ptr,
    // so the reader's address does not change.
    o.in = NewInStream(o.reader.get(), ext, o.reader->size());
    o.arc = lib_->OpenArchive(*o.in, by_signature);
    return o;
  }

  static fs::path* dir_;
  static Lib* lib_;
};
fs::path* SzTest::dir_ = nullptr;
Lib* SzTest::lib_ = nullptr;

// Collects each extracted file in memory under its path. The map shares the writer with the
// stream, so the text can still be read after SetOperationResult has destroyed that stream.
class Funcs : public ExtractCallbackFuncs {
 public:
  std::unique_ptr<OutStream> GetStream(Item& item) override {
    // Null skips the item, so folders never appear in `files`.
    if (item.GetBoolProperty(PropertyIndex::PidIsDir).first) return nullptr;
    auto w = std::make_shared<Collect>();
    files[item.GetStringProperty(PropertyIndex::PidPath).first] = w;
    return NewOutStream(w);
  }
  void SetProgress(int64_t completed, int64_t total) override { last = {completed, total}; }
  std::map<std::string, std::shared_ptr<Collect>> files;
  std::pair<int64_t, int64_t> last{-1, -1};
};

TEST_F(SzTest, ListsAndExtractsEveryFormat) {
  struct Case {
    std::string file, format;
    size_t items;
  };
  // The four items are a.txt, sub, sub/b.bin and c.txt; the folder counts as an item but yields no
  // file, hence the three files expected below.
  for (const Case& c : {Case{"solid.7z", "7z", 4}, Case{"flat.7z", "7z", 4}, Case{"z.zip", "zip", 4},
                        Case{"c.txt.xz", "xz", 1}}) {
    SCOPED_TRACE(c.file);
    Opened o = Open(c.file);
    EXPECT_EQ(o.arc->GetArchiveFormat(), c.format);
    int64_t n = o.arc->GetItemCount();
    ASSERT_EQ(n, static_cast<int64_t>(c.items));
    std::vector<int64_t> all;
    for (int64_t i = 0; i < n; ++i) all.push_back(i);
    Funcs funcs;
    auto cb = NewExtractCallback(&funcs);
    o.arc->ExtractSeveral(all, *cb);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(cb->Errors().empty()) << fmt::format("{}", cb->Errors().front());
    if (c.format == "xz") {
      ASSERT_EQ(funcs.files.size(), 1u);
      // The xz format stores no file name, so the entry is taken by position instead of by an
      // assumed path.
      EXPECT_EQ(funcs.files.begin()->second->text, "gamma gamma\n");
    } else {
      ASSERT_EQ(funcs.files.size(), 3u);
      EXPECT_EQ(funcs.files["a.txt"]->text, "alpha\n");
      EXPECT_EQ(funcs.files["sub/b.bin"]->text, std::string(100000, 'b') + "tail");
      EXPECT_EQ(funcs.files["c.txt"]->text, "gamma gamma\n");
      EXPECT_EQ(funcs.files["sub/b.bin"]->closes, 1);
      // The last progress report must have reached the total.
      EXPECT_EQ(funcs.last.second, funcs.last.first);
    }
    // Released by hand in the order the objects depend on each other; the destructors then run
    // over freed objects and must find nothing left to do.
    cb->Free();
    o.arc->Close();
    o.arc->Free();
    o.in->Free();
  }
}

TEST_F(SzTest, ItemPropertiesAndSingleExtract) {
  Opened o = Open("flat.7z");
  // Items are looked up by path because the test assumes nothing about their order in the archive.
  std::map<std::string, int64_t> index;
  for (int64_t i = 0; i < o.arc->GetItemCount(); ++i) {
    auto item = o.arc->GetItem(i);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetArchiveIndex(), i);
    auto [path, present] = item->GetStringProperty(PropertyIndex::PidPath);
    EXPECT_TRUE(present);
    index[path] = i;
    auto [dir, has_dir] = item->GetBoolProperty(PropertyIndex::PidIsDir);
    EXPECT_TRUE(has_dir);
    EXPECT_EQ(dir, path == "sub");
    if (path == "sub/b.bin") {
      // 100000 times 'b' plus the four letters of "tail".
      EXPECT_EQ(item->GetUInt64Property(PropertyIndex::PidSize).first, 100004u);
    }
    // None of these files is a link, so the property must be reported as absent and not as an
    // empty text that is present.
    EXPECT_FALSE(item->GetStringProperty(PropertyIndex::PidSymLink).second);
  }
  // The archive has four items, so 99 must give a null pointer and not a throw.
  EXPECT_FALSE(o.arc->GetItem(99));
  auto item = o.arc->GetItem(index.at("c.txt"));
  auto w = std::make_shared<Collect>();
  auto out = NewOutStream(w);
  // Extract leaves the writer open. The first Close below closes it, and the second must succeed
  // without reaching it, which keeps the count at 1.
  o.arc->Extract(*item, *out);
  EXPECT_EQ(w->text, "gamma gamma\n");
  EXPECT_EQ(out->Close(), std::nullopt);
  EXPECT_EQ(out->Close(), std::nullopt);
  EXPECT_EQ(w->closes, 1);
}

// Files in a solid archive share one compressed stream, so getting at one may mean decoding others
// on the way. Even so, only the requested item may reach GetStream.
TEST_F(SzTest, SolidSubsetGivesOnlyTheAskedItems) {
  Opened o = Open("solid.7z");
  int64_t c_index = -1;
  for (int64_t i = 0; i < o.arc->GetItemCount(); ++i) {
    if (o.arc->GetItem(i)->GetStringProperty(PropertyIndex::PidPath).first == "c.txt") c_index = i;
  }
  ASSERT_GE(c_index, 0);
  Funcs funcs;
  auto cb = NewExtractCallback(&funcs);
  std::vector<int64_t> one{c_index};
  o.arc->ExtractSeveral(one, *cb);
  EXPECT_TRUE(cb->Errors().empty());
  ASSERT_EQ(funcs.files.size(), 1u);
  EXPECT_EQ(funcs.files["c.txt"]->text, "gamma gamma\n");
  // An index the archive lacks is refused as a whole.
  std::vector<int64_t> bad{12};
  // The archive has only four items. The error is thrown by the call itself instead of being
  // collected, and the callback is one that has already served a good extraction.
  EXPECT_THROW(o.arc->ExtractSeveral(bad, *cb), core::Error);
}

TEST_F(SzTest, TarModesAndLinks) {
  Opened o = Open("t.tar");
  EXPECT_EQ(o.arc->GetArchiveFormat(), "tar");
  std::map<std::string, std::pair<uint64_t, std::string>> seen;
  for (int64_t i = 0; i < o.arc->GetItemCount(); ++i) {
    auto item = o.arc->GetItem(i);
    auto [mode, has_mode] = item->GetUInt64Property(PropertyIndex::PidPosixAttrib);
    EXPECT_TRUE(has_mode);
    seen[item->GetStringProperty(PropertyIndex::PidPath).first] = {
        mode, item->GetStringProperty(PropertyIndex::PidSymLink).first};
  }
  // The low twelve bits are the permissions, which set-up gave as 750. The 0170000 mask on the
  // next line selects the file type, and 0120000 is a symbolic link.
  EXPECT_EQ(seen["c.txt"].first & 07777, 0750u);
  EXPECT_EQ(seen["link"].first & 0170000, 0120000u);
  EXPECT_EQ(seen["link"].second, "a.txt");
  // A regular file has no link target; only the text is compared here, not whether the property is
  // present.
  EXPECT_EQ(seen["a.txt"].second, "");
}

TEST_F(SzTest, OpenByExtensionAndRefusals) {
  // With by_signature false the extension hint decides. The same file with an unknown hint is
  // refused below, although its content is valid xz.
  EXPECT_EQ(Open("c.txt.xz", false, "xz").arc->GetArchiveFormat(), "xz");
  try {
    Open("c.txt.xz", false, "nosuch");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrNotSupportedArchive())) << e.what();
  }
  try {
    // Plain text opened by content, the other way to arrive at the same sentinel.
    Open("tree/a.txt");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Archive type not supported by 7-zip");
  }
}

TEST_F(SzTest, PasswordRequired) {
  // Encrypted content: listed, extraction needs the password.
  Opened o = Open("pw.7z");
  Funcs funcs;
  auto cb = NewExtractCallback(&funcs);
  std::vector<int64_t> one{0};
  // The library may refuse the whole call or report the single item. Either is accepted, as long
  // as the error is the one about the password.
  bool threw = false;
  try {
    o.arc->ExtractSeveral(one, *cb);
  } catch (const core::Error& e) {
    threw = true;
    EXPECT_TRUE(core::Is(e, ErrNeedPassword())) << e.what();
  }
  if (!threw) {
    ASSERT_FALSE(cb->Errors().empty());
    EXPECT_TRUE(core::Is(cb->Errors().back(), ErrNeedPassword()));
  }
  // On either path, a writer that was handed out must have been closed exactly once.
  for (auto& [name, w] : funcs.files) EXPECT_EQ(w->closes, 1) << name;
  // Encrypted headers: opening itself needs it.
  try {
    Open("pwh.7z");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Password required to extract archive with 7-zip");
  }
}

TEST_F(SzTest, ReadCallbackBoundsAndErrors) {
  BytesAt reader(std::string(10, 'x'));
  auto in = NewInStream(&reader, "", 10);
  ReadStats stats;
  in->Stats = &stats;
  // Takes the function pointers from the library's definition and calls them as the library would,
  // so the id look-up is tested as well.
  in_stream_def* def = libdrevko_in_stream_get_def(in->handle());
  int64_t pos = -1;
  // Whence 2 counts from the size: 10 + 0 is 10. The next call moves by -4 from there to 6, and
  // the unknown whence 5 succeeds but stays at 6.
  ASSERT_EQ(def->seek_cb(in->id(), 0, 2, &pos), 0);
  EXPECT_EQ(pos, 10);
  ASSERT_EQ(def->seek_cb(in->id(), -4, 1, &pos), 0);
  EXPECT_EQ(pos, 6);
  ASSERT_EQ(def->seek_cb(in->id(), 3, 5, &pos), 0);
  EXPECT_EQ(pos, 6);
  char buf[64];
  int64_t got = -1;
  in->ChunkSize = 2;
  // Of the 64 bytes wanted, 4 remain after position 6, and ChunkSize cuts the read to 2.
  ASSERT_EQ(def->read_cb(in->id(), buf, 64, &got), 0);
  EXPECT_EQ(got, 2);
  in->ChunkSize = 0;
  // A position past the end is allowed; the read that follows succeeds with 0 bytes.
  def->seek_cb(in->id(), 20, 0, &pos);
  ASSERT_EQ(def->read_cb(in->id(), buf, 64, &got), 0);
  EXPECT_EQ(got, 0);
  // The sizes recorded are those after cutting: 2 and 0, not the 64 requested.
  EXPECT_EQ(stats.Reads, (std::vector<ReadOp>{{6, 2}, {20, 0}}));
  // A size larger than the data: the short read is an error kept in the stream.
  auto longer = NewInStream(&reader, "", 20);
  // This stream claims 20 bytes over the same 10. At position 8 the read asks for 12 and receives
  // 2, which must fail.
  int64_t p2 = 0;
  libdrevko_in_stream_get_def(longer->handle())->seek_cb(longer->id(), 8, 0, &p2);
  // The pointers in `def` come from the other stream, but they are the same static functions; the
  // id alone selects the stream.
  EXPECT_EQ(def->read_cb(longer->id(), buf, 64, &got), 1);
  EXPECT_TRUE(longer->Error().has_value());
  // Moving by 0 returns the position, which the failed read must not have advanced.
  EXPECT_EQ(longer->Seek(0, 1), 8);
  // Unregistered ids fail.
  EXPECT_EQ(def->read_cb(987654321, buf, 1, &got), 1);
  in->Free();
  in->Free();
}

// Every truncation of a real archive ends in an error or a partial listing,
// never in a crash or a success that reports the whole content.
TEST_F(SzTest, TruncatedArchivesFailCleanly) {
  std::string whole = Slurp(*dir_ / "solid.7z");
  // From one byte short of the whole file down to a single byte. The stream is given the shortened
  // size, so the library sees a short file and not a failing reader.
  for (size_t size = whole.size() - 1; size > 0; --size) {
    BytesAt reader(whole.substr(0, size));
    auto in = NewInStream(&reader, "7z", reader.size());
    std::unique_ptr<Archive> arc;
    try {
      arc = lib_->OpenArchive(*in, true);
    } catch (const core::Error&) {
      // Refusing to open is already a correct outcome for a truncated file.
      continue;
    }
    int64_t n = arc->GetItemCount();
    std::vector<int64_t> all;
    for (int64_t i = 0; i < n; ++i) all.push_back(i);
    // An empty listing claims no content, so it passes, and ExtractSeveral needs at least one
    // index.
    if (all.empty()) continue;
    Funcs funcs;
    auto cb = NewExtractCallback(&funcs);
    bool failed = false;
    try {
      arc->ExtractSeveral(all, *cb);
    } catch (const core::Error&) {
      failed = true;
    }
    // Once items are listed, extracting all of them must fail somewhere, either as a whole or for
    // at least one item.
    EXPECT_TRUE(failed || !cb->Errors().empty()) << size;
    for (auto& [name, w] : funcs.files) EXPECT_EQ(w->closes, 1) << name << " at " << size;
  }
}

TEST(SzErrors, CodesMapToSentinels) {
  EXPECT_EQ(ErrorForCode(0), std::nullopt);
  EXPECT_TRUE(core::Is(*ErrorForCode(1), ErrUnknownError()));
  // 99 has no enumerator and must be treated like the unknown error.
  EXPECT_TRUE(core::Is(*ErrorForCode(99), ErrUnknownError()));
  // What the library found wrong with the data is said, not "unknown".
  const std::pair<int32_t, const char*> damaged[] = {
      {5, "Data error"},         {6, "CRC error"},        {7, "Unexpected end of archive"},
      {8, "Data after the end of the payload"}, {9, "Is not an archive"}, {10, "Headers error"},
      {11, "Unavailable data"},  {12, "Unsupported compression method"}};
  for (const auto& [code, text] : damaged) {
    std::optional<core::Error> e = ErrorForCode(code);
    ASSERT_TRUE(e.has_value()) << code;
    EXPECT_TRUE(core::Is(*e, ErrCorruptArchive())) << code;
    // The message must be the specific reason alone, while the check above finds the general
    // sentinel through the cause.
    EXPECT_EQ(e->Message(), text);
  }
  EXPECT_TRUE(core::Is(*ErrorForCode(3), ErrNeedPassword()));
  EXPECT_TRUE(core::Is(*ErrorForCode(4), ErrNotSupportedArchive()));
  EXPECT_TRUE(core::Is(*ErrorForCode(2), ErrNotInitialize()));
  // A coder that could not allocate (a huge dictionary) is said too.
  EXPECT_TRUE(core::Is(*ErrorForCode(13), ErrOutOfMemory()));
  EXPECT_EQ(ErrorForCode(13)->Message(), "7-zip: not enough memory");
}

// Bad library files, each in a child process with a folder of its own.
void LoadFromCopy(const std::string& seven_z_contents, bool drop_drevko) {
  fs::path dir = fs::temp_directory_path() / ("sz_bad_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The copy sits beside the prepared 7z.so, so these tests meet that file and not the good one in
  // the executable's folder.
  if (!drop_drevko) fs::copy_file(ExeFolder() / "libdrevko.so", dir / "libdrevko.so");
  std::ofstream(dir / "7z.so", std::ios::binary) << seven_z_contents;
  std::string lib = (dir / "libdrevko.so").string();
  // Called directly because NewLib would always load from the executable's folder.
  // libdrevko_lib_new runs only after a result of 0, since the forwarders need their addresses.
  int32_t rc = libdrevko_initialize(lib.c_str());
  int status = rc != 0 ? 10 : libdrevko_lib_new() == nullptr ? 20 : 0;
  // Removed before std::exit, after which nothing in this function runs.
  fs::remove_all(dir);
  std::exit(status);
}

TEST(SzLoaderDeathTest, MissingWrapperLibrary) {
  // Status 10 shows that the failure comes from the load itself, before the empty 7z.so matters.
  EXPECT_EXIT(LoadFromCopy("", true), ::testing::ExitedWithCode(10), "Could not load .*/libdrevko.so");
}

TEST(SzLoaderDeathTest, MissingFunction) {
  // A library without the full set of functions. The expected text names the first one missing in
  // look-up order, and the anchors allow no other output.
  std::string path = (ExeFolder() / "libdrevko_partial_test.so").string();
  EXPECT_EXIT(std::exit(libdrevko_initialize(path.c_str()) == 1 ? 10 : 0), ::testing::ExitedWithCode(10),
              "^Could not load symbol archive_get_archive_format\n$");
}

TEST(SzLoaderDeathTest, CorruptCodecLibrary) {
  // Keeps only the first 4096 bytes of a good file. Status 20 shows that libdrevko.so itself
  // loaded and that the damage was found when the instance was made.
  std::string good = Slurp(ExeFolder() / "7z.so");
  EXPECT_EXIT(LoadFromCopy(good.substr(0, 4096), false), ::testing::ExitedWithCode(20),
              "libdrevko: .*7z.so is truncated");
}

TEST(SzLoaderDeathTest, NotAnElfFile) {
  EXPECT_EXIT(LoadFromCopy("not a library", false), ::testing::ExitedWithCode(20),
              "7z.so is not a 64-bit ELF library");
}

TEST(SzLoaderDeathTest, NotACodecLibrary) {
  // A sound shared library of the wrong kind: it passes as an ELF file and is refused for lacking
  // CreateObject.
  std::string other = Slurp(ExeFolder() / "libdrevko.so");
  EXPECT_EXIT(LoadFromCopy(other, false), ::testing::ExitedWithCode(20),
              "is not a 7-Zip codec library \\(no CreateObject\\)");
}

}  // namespace
}  // namespace trund::sz
