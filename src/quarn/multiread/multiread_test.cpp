/*
 * Runs real copies with consumer threads and checks what each tap ends up with: the same bytes,
 * the upstream failure, or release through Abort. Taps are made before Do and drained on their own
 * threads, since a pipe write waits for its reader. Results are compared only after the threads
 * are joined.
 */
#include "quarn/multiread/multiread.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/context.h"
#include "core/io/buffer.h"
#include "quarn/werrors/werrors.h"

namespace quarn::multiread {
namespace {

// Turns a thrown error into text, so a consumer thread can hand its outcome back in a string
// instead of letting an exception escape the thread.
std::string ReadAllOrError(core::io::Reader& r) {
  try {
    return core::io::ReadAllString(r);
  } catch (const core::Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(MultireadTest, EveryTapSeesEveryByte) {
  std::string data(1 << 20, '\0');
  // The i / 4096 term shifts the pattern from block to block: the four 256 KiB chunks start with
  // 0, 64, 128 and 192, so a swapped or repeated chunk would show.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31 + i / 4096);
  core::io::BytesReader up{std::string_view(data)};
  Multiread m(up);
  auto a = m.Reader();
  auto b = m.Reader();
  std::string got_a, got_b;
  std::jthread ta([&] { got_a = ReadAllOrError(*a); });
  std::jthread tb([&] { got_b = ReadAllOrError(*b); });
  m.Do(core::Background());
  ta.join();
  tb.join();
  EXPECT_TRUE(got_a == data);
  EXPECT_TRUE(got_b == data);

  auto late = m.Reader();
  EXPECT_EQ(ReadAllOrError(*late), "error: multiread: cannot call Reader() after Do()");
}

TEST(MultireadTest, FailuresReachEveryTap) {
  struct Failing final : core::io::Reader {
    int calls = 0;
    size_t Read(core::io::ByteSpan buf) override {
      // Calls 0, 1 and 2 each deliver one byte and the fourth throws, so the failure arrives in
      // mid-copy.
      if (calls++ == 3) throw core::New("upstream broke");
      buf[0] = std::byte{1};
      return 1;
    }
  } up;
  Multiread m(up);
  auto a = m.Reader();
  auto b = m.Reader();
  std::string got_a, got_b;
  std::jthread ta([&] { got_a = ReadAllOrError(*a); });
  std::jthread tb([&] { got_b = ReadAllOrError(*b); });
  EXPECT_THROW(m.Do(core::Background()), core::Error);
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, "error: upstream broke");
  EXPECT_EQ(got_b, "error: upstream broke");

  // A consumer that stops reading stops the copy; Abort releases it.
  const std::string data(1 << 20, 'x');
  core::io::BytesReader up2{std::string_view(data)};
  Multiread m2(up2);
  auto c = m2.Reader();
  std::jthread copier([&] { EXPECT_THROW(m2.Do(core::Background()), core::Error); });
  std::byte one[1];
  // Returns only once the copy has begun, and takes one byte, so the rest of the chunk keeps Do
  // blocked until Abort.
  c->Read(one);
  m2.Abort(werrors::ErrCancelled());
  copier.join();
}

}  // namespace
}  // namespace quarn::multiread
