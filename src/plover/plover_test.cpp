/*
 * Checks the language table, the agreement lookup, the image summary and property-list decoding on
 * data built in memory, without running the disk-image tool. Small helpers make big-endian tables
 * and resources, which the agreement tests put into a UDIFResources and pass to GetDefaultSLA. The
 * decoding tests instead feed literal property lists through DecodePlist and the record
 * descriptions, so they also pin the key names. Truncation is tested by cutting valid input at
 * every length.
 */
#include "plover/plover.h"

#include <gtest/gtest.h>

#include "core/record/json.h"
#include "plover/hdiutil/hdiutil.h"

namespace plover {
namespace {

// Turns each number into two bytes, high byte first, the layout ParseLPic reads: 1 gives 00 01 and
// -1 gives FF FF.
std::vector<std::byte> BE(std::initializer_list<int> words) {
  std::vector<std::byte> out;
  for (int w : words) {
    out.push_back(std::byte(uint16_t(w) >> 8));
    out.push_back(std::byte(uint16_t(w) & 0xff));
  }
  return out;
}

// Name and Attributes stay empty, since the lookups compare only the ID.
UDIFResource Res(std::string id, std::vector<std::byte> data) {
  UDIFResource r;
  r.ID = std::move(id);
  r.Data = std::move(data);
  return r;
}

// Copies the characters without a terminator, so "terms" is five bytes.
std::vector<std::byte> Text(std::string_view s) {
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(s.data()),
                                reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

// The words of each table are default language, count, then three per entry: {0, 1, 0, 2, 0} is
// default 0 and one entry of language 0, relative id 2, flag 0. In the French case the default 0
// matches no entry, and the lookup must not fall back to the one listed.
TEST(Plover, AgreementByLanguage) {
  const struct {
    const char* name;
    std::vector<std::byte> lpic;
    std::vector<UDIFResource> texts;
    std::optional<std::string> want;
  } cases[] = {
      {"single English entry", BE({0, 1, 0, 0, 0}), {Res("5000", Text("terms"))}, "terms"},
      {"relative id 2", BE({0, 1, 0, 2, 0}), {Res("5000", Text("no")), Res("5002", Text("yes"))}, "yes"},
      {"only French listed", BE({0, 1, 1, 0, 0}), {Res("5000", Text("x"))}, std::nullopt},
      {"no TEXT resource", BE({0, 1, 0, 0, 0}), {}, std::nullopt},
      {"zero-padded id is another id", BE({0, 1, 0, 0, 0}), {Res("05000", Text("x"))}, std::nullopt},
      {"negative count", BE({0, -1}), {Res("5000", Text("x"))}, std::nullopt},
      {"trailing bytes ignored", BE({0, 1, 0, 0, 1, 77, 77}), {Res("5000", Text("t"))}, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDIFResources r;
    r.LPic.push_back(Res("5000", c.lpic));
    r.Text = c.texts;
    auto sla = GetDefaultSLA(r);
    // This has to be an assertion that stops the test, because *c.want below is valid only when
    // both sides agree.
    ASSERT_EQ(sla.has_value(), c.want.has_value());
    if (sla) {
      EXPECT_EQ(sla->Text, *c.want);
      // Every case that yields an agreement lists language 0.
      EXPECT_EQ(LanguageString(sla->Language), "English");
    }
  }
}

// A "TEXT" resource 5000 alone is not enough: the text is reached only through an entry of the
// table.
TEST(Plover, NoLPicMeansNoAgreement) {
  UDIFResources r;
  r.Text.push_back(Res("5000", Text("x")));
  EXPECT_TRUE(r.ParsedLPic().Missing);
  EXPECT_FALSE(GetDefaultSLA(r).has_value());
}

TEST(Plover, LPicShorterThanItsCountIsAnError) {
  // These 16 bytes are the 4-byte header and two 6-byte entries, so reading the third entry at
  // offset 16 fails.
  const auto full = BE({0, 3, 0, 0, 0, 1, 1, 0});  // three announced, two held (one partly)
  // The last round uses the full, uncut table, which must fail as well.
  for (size_t n = 0; n < full.size() + 1; n += 1) {
    std::vector<std::byte> cut(full.begin(), full.begin() + std::min(n, full.size()));
    UDIFResources r;
    r.LPic.push_back(Res("5000", cut));
    EXPECT_THROW(GetDefaultSLA(r), core::Error) << n;
  }
  // EXPECT_THROW above checks only the exception type; this checks that the end-of-data error is
  // still recognised after being wrapped.
  try {
    ParseLPic(full);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrUnexpectedEOF())) << e.what();
  }
}

// Several codes sit on both sides of a gap: 94 and 95, 127 and 128, 151 and 152.
TEST(Plover, LanguageNames) {
  const std::pair<Language, const char*> cases[] = {{0, "English"},     {19, "TradChinese"}, {94, "Esperanto"},
                                                    {95, "Invalid"},    {127, "Invalid"},    {128, "Welsh"},
                                                    {151, "Nynorsk"},   {152, "Invalid"},    {200, "Invalid"},
                                                    {32767, "Unspecified"}, {-1, "Invalid"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(LanguageString(code), name) << code;
}

TEST(Plover, DiskInfoSummary) {
  DiskInfo d;
  d.Format = "UDZO";
  d.FormatDescription = "UDIF read-only compressed (zlib)";
  // Encrypted stays false, so the expected text also proves that an unset property adds no tag.
  d.Properties.Checksummed = d.Properties.Compressed = d.Properties.SoftwareLicenseAgreement = true;
  d.SizeInformation.CompressedBytes = 512;
  // TotalBytes stays 0, so a summary built from it would not match the expected 2.00 KiB.
  d.SizeInformation.TotalNonEmptyBytes = 2048;
  Partition p;
  p.Filesystems["HFS+"] = core::record::Value("");
  // The first partition has no filesystems and must add no "FS" line.
  d.Partitions.List = {Partition{}, p};
  EXPECT_EQ(d.String(),
            "UDZO image [checksum] [compress] [sla]\nFormat:\tUDIF read-only compressed (zlib)\n"
            "Size:\t512 B compressed, 2.00 KiB decompressed\nFS:\tHFS+");
}

TEST(Plover, DecodesPropertyListsByDeclaredKeys) {
  // The undeclared key "Other" must be passed over without an error.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Format</key><string>UDBZ</string>
<key>Properties</key><dict><key>Software License Agreement</key><true/><key>Other</key><integer>3</integer></dict>
<key>Size Information</key><dict><key>Total Non-Empty Bytes</key><integer>4096</integer></dict>
<key>partitions</key><dict><key>partitions</key><array><dict><key>partition-hint</key><string>Apple_HFS</string>
<key>partition-length</key><integer>8</integer><key>partition-filesystems</key><dict><key>HFS+</key><string>v</string></dict></dict></array></dict>
</dict></plist>)";
  DiskInfo d;
  core::record::Decode(hdiutil::DecodePlist(xml), core::record::Describe<DiskInfo>(), &d);
  EXPECT_EQ(d.Format, "UDBZ");
  EXPECT_TRUE(d.Properties.SoftwareLicenseAgreement);
  EXPECT_EQ(d.SizeInformation.TotalNonEmptyBytes, 4096);
  ASSERT_EQ(d.Partitions.List.size(), 1u);
  EXPECT_EQ(d.Partitions.List[0].Hint, "Apple_HFS");
  EXPECT_EQ(d.Partitions.List[0].Length, 8);
  EXPECT_EQ(d.Partitions.List[0].Filesystems.count("HFS+"), 1u);

  const std::string rez = R"(<plist version="1.0"><dict><key>LPic</key><array><dict>
<key>Data</key><data>AAAAAQAAAAAAAA==</data><key>ID</key><string>5000</string></dict></array></dict></plist>)";
  UDIFResources r;
  core::record::Decode(hdiutil::DecodePlist(rez), core::record::Describe<UDIFResources>(), &r);
  ASSERT_EQ(r.LPic.size(), 1u);
  // The data element must arrive as raw bytes, here the ten bytes of five words.
  EXPECT_EQ(r.LPic[0].Data, BE({0, 1, 0, 0, 0}));
}

TEST(Plover, BadPropertyListsAreErrors) {
  const std::string good = R"(<plist version="1.0"><dict><key>Format</key><string>UDZO</string></dict></plist>)";
  // A cut before the root dictionary closes is refused; after it (only the
  // closing "</plist>" lost) the list may read, and then reads whole.
  const size_t closed = good.find("</dict>") + 7;
  // A cut at n keeps the first n characters. The 7 added above is the length of "</dict>", so n
  // equal to `closed` is the first cut that keeps the whole closing tag.
  for (size_t n = 0; n < good.size(); ++n) {
    try {
      DiskInfo d;
      core::record::Decode(hdiutil::DecodePlist(good.substr(0, n)), core::record::Describe<DiskInfo>(), &d);
      EXPECT_GE(n, closed) << "a list cut at " << n << " was read";
      // A list that does read must give the full value, never a shortened one.
      EXPECT_EQ(d.Format, "UDZO");
    } catch (const core::Error& e) {
      EXPECT_FALSE(e.Message().empty());
    }
  }
  EXPECT_THROW(hdiutil::DecodePlist("not a list"), core::Error);
  // A key of the wrong type is the decoder's error, not a silent default.
  DiskInfo d;
  EXPECT_THROW(core::record::Decode(hdiutil::DecodePlist(
                                        R"(<plist version="1.0"><dict><key>Format</key><true/></dict></plist>)"),
                                    core::record::Describe<DiskInfo>(), &d),
               core::Error);
}

}  // namespace
}  // namespace plover
