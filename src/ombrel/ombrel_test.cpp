#include "ombrel/ombrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/record/json.h"
#include "cormil/pe/samples_test.h"

namespace ombrel {
namespace {

using cormil::pe::testing::ReadBytes;
using cormil::pe::testing::RunOutput;
using cormil::pe::testing::TempDir;
using cormil::pe::testing::WriteText;
using ::testing::HasSubstr;

// Runs a shell command in `dir`; fails the test when it fails.
void Sh(const std::string& dir, const std::string& cmd) {
  std::string out = RunOutput("cd " + dir + " && (" + cmd + ") 2>&1; echo \"rc=$?\"");
  ASSERT_TRUE(out.ends_with("rc=0\n")) << cmd << "\n" << out;
}

struct Probed {
  ElfInfo info;
  std::vector<std::string> warnings;
};

Probed ProbePath(const std::string& path) {
  Probed p;
  ProbeParams params;
  params.Consumer.OnMessage = [&](std::string_view level, std::string_view msg) {
    if (level == "warning") p.warnings.emplace_back(msg);
  };
  core::io::OsFile f = core::io::Open(path);
  p.info = Probe(f, &params);
  return p;
}

std::vector<std::string> ReadelfNeeded(const std::string& path) {
  std::istringstream in(RunOutput("readelf -d " + path));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("Shared library: [");
    if (at != std::string::npos) names.push_back(line.substr(at + 17, line.size() - at - 18));
  }
  return names;
}

// A library whose symbols carry the version names the probe looks for, and
// programs importing them.
class Samples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(TempDir());
    const std::string& d = *dir_;
    WriteText(d + "/fake.map",
              "GLIBC_2.2.5 { global: f225; };\nGLIBC_2.14 { global: f214; };\nGLIBC_2.3.4 { global: f234; };\n"
              "CXXABI_1.3.11 { global: c13; };\nCXXABI_1.3.8 { global: c138; };\n");
    WriteText(d + "/fake.c", "void f225(void){}\nvoid f214(void){}\nvoid f234(void){}\nvoid c13(void){}\nvoid c138(void){}\n");
    WriteText(d + "/all.c",
              "void f225(void);void f214(void);void f234(void);void c13(void);void c138(void);\n"
              "void all(void){f225();f214();f234();c13();c138();}\n");
    WriteText(d + "/two.c", "void f225(void);void f234(void);\nvoid two(void){f225();f234();}\n");
    WriteText(d + "/none.c", "int main(void){return 0;}\n");
    Sh(d, "gcc -shared -fPIC -Wl,--version-script=fake.map -Wl,-soname,libfake.so fake.c -o libfake.so");
    // Without the C library, whose own versions would win.
    Sh(d, "gcc -shared -fPIC -nostdlib all.c -L. -lfake -o all && gcc -shared -fPIC -nostdlib two.c -L. -lfake -o two");
    Sh(d, "gcc -m32 none.c -o none32 && gcc -static none.c -o static");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string* dir_;
};
std::string* Samples::dir_ = nullptr;

TEST_F(Samples, Versions) {
  const std::string& d = *dir_;
  Probed all = ProbePath(d + "/all");
  EXPECT_TRUE(all.warnings.empty());
  EXPECT_EQ(all.info.Arch, "amd64");
  EXPECT_EQ(all.info.GlibcVersion, "2.14");
  EXPECT_EQ(all.info.CxxAbiVersion, "1.3.11");
  ASSERT_TRUE(all.info.Imports);
  EXPECT_EQ(*all.info.Imports, ReadelfNeeded(d + "/all"));

  Probed two = ProbePath(d + "/two");
  EXPECT_EQ(two.info.GlibcVersion, "2.3.4");
  EXPECT_EQ(two.info.CxxAbiVersion, "");

  Probed none32 = ProbePath(d + "/none32");
  EXPECT_EQ(none32.info.Arch, "386");
  EXPECT_EQ(*none32.info.Imports, ReadelfNeeded(d + "/none32"));
  EXPECT_EQ(core::record::ToJSON(none32.info), fmt::format(R"({{"arch":"386","imports":["libc.so.6"],)"
                                                           R"("glibcVersion":"{}","cxxAbiVersion":""}})",
                                                           none32.info.GlibcVersion));
}

TEST_F(Samples, OddFiles) {
  const std::string& d = *dir_;
  // A static executable has no dynamic symbols: a warning, no imports.
  Probed st = ProbePath(d + "/static");
  EXPECT_FALSE(st.info.Imports);
  ASSERT_EQ(st.warnings.size(), 1u);
  EXPECT_EQ(st.warnings[0], "Could not get ELF imported libraries: no symbol section");
  EXPECT_EQ(st.info.GlibcVersion, "");

  // Another machine: empty arch.
  std::vector<uint8_t> arm = ReadBytes(d + "/none32");
  arm[18] = 40;  // EM_ARM
  std::string image(arm.begin(), arm.end());
  EXPECT_EQ(ProbeMemory(image, nullptr).Arch, "");

  try {
    ProbeMemory(std::string("MZ\x90\0rest", 8), nullptr);
    ADD_FAILURE();
  } catch (const ::core::Error& e) {
    EXPECT_EQ(e.Message(), "bad magic number [77 90 144 0] in record at byte 0x0");
  }
}

// Every truncation and flipped byte of a real file: a clean error or a
// result. A cut file that still reads gives the whole file's machine, and
// its imports and versions are the whole file's or unread, never others.
TEST_F(Samples, TruncationsAndBitFlips) {
  std::vector<uint8_t> b = ReadBytes(*dir_ + "/all");
  std::string image(b.begin(), b.end());
  const ElfInfo whole = ProbeMemory(image, nullptr);
  ASSERT_TRUE(whole.Imports.has_value());
  int read = 0, refused = 0;
  for (size_t size = image.size(); size > 0; size--) {
    try {
      ElfInfo got = ProbeMemory(std::string_view(image).substr(0, size), nullptr);
      EXPECT_EQ(got.Arch, whole.Arch) << "cut at " << size;
      if (got.Imports) {
        EXPECT_EQ(*got.Imports, *whole.Imports) << "cut at " << size;
      }
      EXPECT_TRUE(got.GlibcVersion.empty() || got.GlibcVersion == whole.GlibcVersion) << "cut at " << size;
      EXPECT_TRUE(got.CxxAbiVersion.empty() || got.CxxAbiVersion == whole.CxxAbiVersion) << "cut at " << size;
      read++;
    } catch (const ::core::Error& e) {
      EXPECT_FALSE(e.Message().empty());
      refused++;
    }
  }
  EXPECT_GT(refused, 0);
  int flips_read = 0, flips_refused = 0;
  for (size_t i = 0; i < image.size(); i++) {
    std::string flipped = image;
    flipped[i] = char(flipped[i] ^ 0x41);
    try {
      ProbeMemory(flipped, nullptr);
      flips_read++;
    } catch (const ::core::Error& e) {
      EXPECT_FALSE(e.Message().empty());
      flips_refused++;
    }
  }
  EXPECT_GT(flips_read, 0);
  EXPECT_GT(flips_refused, 0);
}

// A made-up machine: libraries in the first search folder and in folders of
// an included configuration file.
TEST_F(Samples, Trace) {
  const std::string root = TempDir();
  Sh(root, "mkdir -p usr/lib lib64 conf.d build32");
  WriteText(root + "/c.c", "void c(void){}\n");
  WriteText(root + "/a.c", "void c(void);void a(void){c();}\n");
  WriteText(root + "/b.c", "void c(void);void b(void){c();}\n");
  WriteText(root + "/m.c", "void missing(void){}\n");
  WriteText(root + "/prog.c", "void a(void);void b(void);void missing(void);\nint main(void){a();b();missing();return 0;}\n");
  WriteText(root + "/p32.c", "void c(void);\nint main(void){c();return 0;}\n");
  Sh(root, "gcc -shared -fPIC -Wl,-soname,libC.so c.c -o lib64/libC.so");
  Sh(root, "gcc -shared -fPIC -Wl,-soname,libA.so a.c -Llib64 -lC -o usr/lib/libA.so");
  Sh(root, "gcc -shared -fPIC -Wl,-soname,libB.so b.c -Llib64 -lC -o usr/lib/libB.so");
  Sh(root, "gcc -shared -fPIC -Wl,-soname,libmissing.so m.c -o build32/libmissing.so");
  Sh(root, "gcc prog.c -Lusr/lib -Lbuild32 -Llib64 -lA -lB -lmissing -lC -o prog");
  Sh(root, "gcc -m32 -shared -fPIC -Wl,-soname,libC.so c.c -o build32/libC.so && gcc -m32 p32.c -Lbuild32 -lC -o p32");
  WriteText(root + "/ld.so.conf", "# the loader's folders\ninclude " + root + "/conf.d/*.conf # trailing comment\nrelative/ignored\n\n");
  WriteText(root + "/conf.d/x.conf", root + "/lib64\n");

  TraceSeam seam{.FirstSearchPath = root + "/usr/lib", .LoaderConfig = root + "/ld.so.conf"};
  EXPECT_EQ(ParseLoaderConfig(seam.LoaderConfig), (std::vector<std::string>{root + "/lib64"}));
  auto t = Trace(ProbePath(root + "/prog").info, root + "/prog", seam);
  // libc is not in the made-up folders; libC is printed once.
  EXPECT_EQ(t->String(), "\n- " + root + "/prog\n  - MISSING libmissing.so\n  - MISSING libc.so.6\n  - " + root +
                             "/usr/lib/libA.so\n    - " + root + "/lib64/libC.so\n  - " + root + "/usr/lib/libB.so");
  EXPECT_EQ(t->Name, "prog");
  ASSERT_EQ(t->Children.size(), 2u);
  EXPECT_EQ(t->Children[0]->Children[0], t->Children[1]->Children[0]);  // one node for libC

  // A 32-bit program whose library exists only as a 64-bit file.
  auto t32 = Trace(ProbePath(root + "/p32").info, root + "/p32", seam);
  EXPECT_THAT(t32->String(), HasSubstr("\n  - MISSING libC.so"));

  // An importer of unknown architecture: a folder without the library (or
  // with a file that is no ELF file) does not count as a match.
  std::vector<uint8_t> arm = ReadBytes(root + "/prog");
  arm[18] = 183;  // EM_AARCH64
  WriteText(root + "/lib64/libA.so", "not elf");
  ElfInfo arm_info = ProbeMemory(std::string(arm.begin(), arm.end()), nullptr);
  EXPECT_EQ(arm_info.Arch, "");
  auto t_arm = Trace(arm_info, root + "/prog", seam);
  EXPECT_TRUE(t_arm->Children.empty());
  EXPECT_EQ(t_arm->UnresolvedImports, *arm_info.Imports);

  // A configuration that includes itself stops with an error.
  WriteText(root + "/self.conf", "include " + root + "/self.conf\n");
  try {
    ParseLoaderConfig(root + "/self.conf");
    ADD_FAILURE();
  } catch (const ::core::Error& e) {
    EXPECT_EQ(e.Message(), "ld.so.conf: includes nested deeper than 16 levels (" + root + "/self.conf)");
  }
  seam.LoaderConfig = root + "/absent.conf";
  EXPECT_THROW(Trace(ProbePath(root + "/prog").info, root + "/prog", seam), core::Error);
}

}  // namespace
}  // namespace ombrel
