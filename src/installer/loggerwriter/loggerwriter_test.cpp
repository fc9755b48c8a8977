/*
 * Checks how a byte stream cut into arbitrary writes comes out as whole lines, and how New() hands
 * such lines to a consumer. Split() feeds its chunks through one LineWriter and closes it, so an
 * unfinished last line shows up too. The logger test goes one layer up, where the stream's name
 * sets both level and prefix.
 */
#include "installer/loggerwriter/loggerwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/state/consumer.h"

namespace installer::loggerwriter {
namespace {

std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineWriter w([&](std::string_view l) { lines.emplace_back(l); });
  for (const std::string& c : chunks) w.Write(core::io::AsBytes(c));
  w.Close();
  w.Close();  // a second close hands on nothing more
  return lines;
}

TEST(LineWriter, SplitsAtLineFeedsAcrossWrites) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // A carriage return right before a line feed, or at the end of the stream, is dropped, while one
  // inside a line stays: "x\ry\n" gives "x\ry". No chunks give no lines, not one empty line.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\nc", "\n"}, {"ab", "c"}},
      {{"crlf\r\n", "\r\n", "x\ry\n"}, {"crlf", "", "x\ry"}},
      {{"no end"}, {"no end"}},
      {{"tail\r"}, {"tail"}},
      {{"\n\n"}, {"", ""}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.chunks), c.lines) << ::testing::PrintToString(c.chunks);
}

TEST(LineWriter, AnOverlongLineEndsTheStreamButIsStillAccepted) {
  // The line feed does not count towards kMaxLine, so this line just fits.
  std::string fits(kMaxLine, 'x');
  EXPECT_EQ(Split({"a\n", fits + "\n", "b\n"}), (std::vector<std::string>{"a", fits, "b"}));
  std::string big(kMaxLine + 1, 'y');
  // Split over two writes, then more lines: nothing after "a" comes out.
  EXPECT_EQ(Split({"a\n", big.substr(0, 10), big.substr(10) + "\nb\n", "c\n"}), (std::vector<std::string>{"a"}));
}

TEST(LoggerWriter, PrefixesAndLevels) {
  std::vector<std::string> got;
  quarn::state::Consumer c;
  c.OnMessage = [&](std::string_view level, std::string_view msg) {
    got.push_back(std::string(level) + " " + std::string(msg));
  };
  auto out = New(&c, "out");
  auto err = New(&c, "err");
  out->Write(core::io::AsBytes("hello\n"));
  err->Write(core::io::AsBytes("oops\nlast"));
  // "last" has no line feed, so it needs Close to come out.
  err->Close();
  EXPECT_EQ(got, (std::vector<std::string>{"info [out] hello", "warning [err] oops", "warning [err] last"}));
  auto quiet = New(nullptr, "out");
  quiet->Write(core::io::AsBytes("dropped\n"));  // no consumer: nothing to do, no crash
}

}  // namespace
}  // namespace installer::loggerwriter
