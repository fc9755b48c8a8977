/*
 * Checks how error chains are built, compared, printed and converted, from New, Wrap and WithCause
 * through payloads, errno values and panics. The stack tests call small noinline helpers and
 * search Verbose() for their names, so they need a build whose function names can be resolved;
 * otherwise frames print as bare addresses. The chain tests use SameAs and Is, which compare
 * identity, so equal text alone is not a match.
 */
#include "core/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

// Helpers with names we can look for in printed stacks. The empty asm after
// each call keeps the compiler from turning the call into a tail call, which
// would drop the helper's frame.
[[gnu::noinline]] Error MakeInHelper() {
  Error e = New("made in helper");
  asm volatile("" ::: "memory");
  return e;
}
[[gnu::noinline]] Error WrapInFirstWrapper(const Error& cause) {
  Error e = Wrap(cause, "first wrap");
  asm volatile("" ::: "memory");
  return e;
}
// Does the same as WrapInFirstWrapper under another name, so that a printed stack tells which of
// two wraps captured it.
[[gnu::noinline]] Error WrapInSecondWrapper(const Error& cause) {
  Error e = Wrap(cause, "second wrap");
  asm volatile("" ::: "memory");
  return e;
}

// A function-local static, because each Sentinel() call builds a level with its own identity; a
// fresh one per call would not match the one inside a chain.
const Error& ErrTestSentinel() {
  static const Error e = Sentinel("test sentinel");
  return e;
}

// Payloads are found by comparing the stored type_info with typeid(T), so these types need nothing
// in common. OtherPayload is empty because only its type matters.
struct NetOp {
  std::string op;
  int port = 0;
};
struct OtherPayload {};

TEST(ErrorTest, WrapReadsPhraseColonCause) {
  Error root = New("connection refused");
  Error mid = Wrap(root, "dialing api");
  Error top = Wrapf(mid, "while applying patch {}/{} (build {})", 2, 5, 77);

  // Each wrap puts its phrase and ": " before the full text of its cause, so mid already reads
  // "dialing api: connection refused" when Wrapf adds to it.
  EXPECT_EQ(top.Message(), "while applying patch 2/5 (build 77): dialing api: connection refused");
  EXPECT_STREQ(top.what(), top.Message().c_str());
  EXPECT_EQ(top.LevelMessage(), "while applying patch 2/5 (build 77)");
  ASSERT_NE(top.Cause(), nullptr);
  // A level stores a copy of its cause, and copies share the same rep, so these pointers lead to
  // the very levels named mid and root.
  EXPECT_TRUE(top.Cause()->SameAs(mid));
  ASSERT_NE(top.Cause()->Cause(), nullptr);
  EXPECT_TRUE(top.Cause()->Cause()->SameAs(root));
  EXPECT_EQ(root.Cause(), nullptr);
  EXPECT_TRUE(RootCause(top).SameAs(root));
  EXPECT_TRUE(top.RootCause().SameAs(root));
  EXPECT_TRUE(RootCause(root).SameAs(root));
  EXPECT_EQ(Errorf("bad {} at {}", "magic", 4).Message(), "bad magic at 4");
}

TEST(ErrorTest, FmtPrintsMessageOrMessageWithStack) {
  Error e = WrapInSecondWrapper(MakeInHelper());
  EXPECT_EQ(fmt::format("{}", e), "second wrap: made in helper");
  std::string verbose = fmt::format("{:+}", e);
  EXPECT_EQ(verbose, e.Verbose());
  // rfind from position 0 can only match at the start: the message must open the output, followed
  // directly by the newline that begins the first frame.
  EXPECT_EQ(verbose.rfind("second wrap: made in helper\n", 0), 0u) << verbose;
}

TEST(ErrorTest, StackIsCapturedAtNewAndNotAgainWhenWrapped) {
  Error e = WrapInSecondWrapper(MakeInHelper());
  std::string verbose = e.Verbose();
  EXPECT_NE(verbose.find("MakeInHelper"), std::string::npos) << verbose;
  // The wrap over an error that has a stack adds no second stack.
  EXPECT_EQ(verbose.find("WrapInSecondWrapper"), std::string::npos) << verbose;
  // The stack starts at the code that made the error, not inside core.
  std::string first_frame = verbose.substr(verbose.find('\n') + 1);
  // A frame prints as a newline and the function name, with file and line on a further line when
  // known. The message holds no newline, so the text between the first two newlines is the first
  // frame's function.
  first_frame = first_frame.substr(0, first_frame.find('\n'));
  EXPECT_NE(first_frame.find("MakeInHelper"), std::string::npos) << verbose;
}

TEST(ErrorTest, StackIsCapturedAtFirstWrapOfSentinelOnly) {
  EXPECT_EQ(ErrTestSentinel().Verbose(), "test sentinel");  // sentinels have none
  Error once = WrapInFirstWrapper(ErrTestSentinel());
  // The sentinel has no stack, so the first wrap captured one. This wrap finds it by walking down
  // the chain and captures none.
  Error twice = WrapInSecondWrapper(once);
  std::string verbose = twice.Verbose();
  EXPECT_NE(verbose.find("WrapInFirstWrapper"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("WrapInSecondWrapper"), std::string::npos) << verbose;
  // Exactly one level carries a stack: the message line appears once and
  // the first wrapper's frame once.
  size_t first = verbose.find("WrapInFirstWrapper");
  EXPECT_EQ(verbose.find("WrapInFirstWrapper", first + 1), std::string::npos) << verbose;
}

TEST(ErrorTest, IsWalksSeveralWrapsByIdentity) {
  // Is() goes from the outside in, through "a", "b" and "c", and matches the sentinel at the
  // fourth level.
  Error wrapped = Wrap(Wrap(Wrap(ErrTestSentinel(), "c"), "b"), "a");
  EXPECT_TRUE(Is(wrapped, ErrTestSentinel()));
  EXPECT_TRUE(Is(wrapped, wrapped));
  EXPECT_FALSE(Is(wrapped, ErrEOF()));
  // Same text is not the same error.
  EXPECT_FALSE(Is(wrapped, Sentinel("test sentinel")));
  EXPECT_FALSE(Is(New("EOF"), ErrEOF()));
  // An inner level does not contain the outer one.
  EXPECT_FALSE(Is(ErrTestSentinel(), wrapped));
  EXPECT_TRUE(Is(Wrap(ErrEOF(), "reading header"), ErrEOF()));
}

TEST(ErrorTest, CopiesShareIdentityAndSurviveMoves) {
  Error a = New("shared");
  Error b = a;
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_TRUE(Is(Wrap(b, "x"), a));
  EXPECT_FALSE(a.SameAs(New("shared")));

  Error moved_to = std::move(a);
  // A moved-from error is still the same valid error (Error has no move).
  EXPECT_TRUE(a.SameAs(moved_to));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Message(), "shared");  // NOLINT(bugprone-use-after-move)

  Error thrown = New("x");
  try {
    // The thrown object is a copy of thrown, but it shares the rep, so identity survives the
    // throw.
    throw thrown;
  } catch (const Error& caught) {
    EXPECT_TRUE(caught.SameAs(thrown));
  }
}

TEST(ErrorTest, AsFindsPayloadTwoLevelsDown) {
  // WithPayload copies the level New made and attaches the payload to the copy, so base is that
  // copy and keeps New's stack.
  Error base = New("dial tcp: connection refused").WithPayload(NetOp{"dial", 443});
  Error top = Wrap(Wrap(base, "fetching game"), "queueing install");
  // As() tries top, then "fetching game", then base, where the type matches. Payload() looks at a
  // single level, which is why top.Payload() finds nothing further down.
  const NetOp* op = As<NetOp>(top);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
  EXPECT_EQ(op->port, 443);
  EXPECT_EQ(As<OtherPayload>(top), nullptr);
  EXPECT_EQ(top.Payload<NetOp>(), nullptr);  // only the root level has it
  EXPECT_EQ(top.Message(), "queueing install: fetching game: dial tcp: connection refused");

  // A payload level is a new identity with the same text and stack.
  Error plain = New("plain");
  Error tagged = plain.WithPayload(OtherPayload{});
  EXPECT_FALSE(tagged.SameAs(plain));
  EXPECT_EQ(tagged.Message(), "plain");
  EXPECT_EQ(tagged.Verbose(), plain.Verbose());

  // The outermost payload wins.
  Error outer = Wrap(base, "retry").WithPayload(NetOp{"read", 80});
  // The chain holds two NetOp payloads, "read" on the outer level and "dial" at the root; the walk
  // stops at the first.
  EXPECT_EQ(As<NetOp>(outer)->op, "read");
  // The payload outlives the error it was read from as long as a copy lives.
  const NetOp* kept = nullptr;
  Error copy = top;
  {
    Error local = top;
    kept = As<NetOp>(local);
  }
  // The addresses are equal because copies share their levels, and As() returns a pointer into the
  // shared payload rather than a copy of it.
  EXPECT_EQ(kept, As<NetOp>(copy));
}

TEST(ErrorTest, WrappedGivesPhraseColonCauseAndPassesResultsThrough) {
  EXPECT_EQ(Wrapped("reading header", [] { return 42; }), 42);
  int ran = 0;
  Wrapped("no result", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  try {
    // The explicit int return type covers failure in a function that should return a value; a body
    // that only throws would otherwise give void.
    Wrapped("opening DB for the first time", []() -> int { throw ErrTestSentinel(); });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "opening DB for the first time: test sentinel");
    EXPECT_TRUE(Is(e, ErrTestSentinel()));
  }
  // Only an Error gains the phrase; anything else leaves untouched.
  EXPECT_THROW(Wrapped("phrase", [] { throw std::runtime_error("plain"); }), std::runtime_error);
  // A phrase made at run time is read only on failure.
  const std::string phrase = std::string("patching ") + "file";
  try {
    Wrapped(phrase, [] { throw New("short read"); });
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "patching file: short read");
  }
}

TEST(ErrorTest, WithCauseKeepsCauseOutOfText) {
  Error coded = WithCause("The database is busy", Wrap(ErrTestSentinel(), "taking connection"));
  EXPECT_EQ(coded.Message(), "The database is busy");
  EXPECT_TRUE(Is(coded, ErrTestSentinel()));
  EXPECT_TRUE(RootCause(coded).SameAs(ErrTestSentinel()));
  // Wrap builds on the text of coded, which already leaves its cause out, so the sentinel's text
  // stays hidden from the levels above as well.
  EXPECT_EQ(Wrap(coded, "getting conn").Message(), "getting conn: The database is busy");
}

TEST(ErrorTest, ErrnoErrorTextsAndPredicates) {
  struct Case {
    std::string op, path;
    int code;
    std::string text;
    bool not_exist, exist, permission, no_space;
  };
  // Each row holds the input, the expected text and the answers of the four predicates. The texts
  // assume English strerror_r messages, with the first letter lowered: "File exists" becomes "file
  // exists". The empty path in the last row drops the space as well, giving "read: " and the
  // reason.
  const Case cases[] = {
      {"open", "/x", ENOENT, "open /x: no such file or directory", true, false, false, false},
      {"mkdir", "/tmp", EEXIST, "mkdir /tmp: file exists", false, true, false, false},
      {"rmdir", "/d", ENOTEMPTY, "rmdir /d: directory not empty", false, true, false, false},
      {"open", "/root/k", EACCES, "open /root/k: permission denied", false, false, true, false},
      {"chown", "/f", EPERM, "chown /f: operation not permitted", false, false, true, false},
      {"write", "/big", ENOSPC, "write /big: no space left on device", false, false, false, true},
      {"write", "/q", EDQUOT, "write /q: disk quota exceeded", false, false, false, true},
      {"read", "", EBADF, "read: bad file descriptor", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = ErrnoError(c.op, c.path, c.code);
    EXPECT_EQ(e.Message(), c.text);
    const SysError* sys = As<SysError>(e);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->op, c.op);
    EXPECT_EQ(sys->path, c.path);
    EXPECT_EQ(sys->code, c.code);
    // The two wraps move the SysError to the third level, so the predicates pass only if they walk
    // the chain.
    Error wrapped = Wrap(Wrap(e, "extracting"), "installing");
    EXPECT_EQ(IsNotExist(wrapped), c.not_exist);
    EXPECT_EQ(IsExist(wrapped), c.exist);
    EXPECT_EQ(IsPermission(wrapped), c.permission);
    EXPECT_EQ(IsNoSpace(wrapped), c.no_space);
  }
  // This sentinel has no SysError payload, so IsNotExist has to find it by identity. Matching text
  // is not enough, as the next check shows.
  EXPECT_TRUE(IsNotExist(Wrap(ErrNotExist(), "opening")));
  EXPECT_FALSE(IsNotExist(New("no such file or directory")));
}

TEST(ErrorTest, ErrnoErrorTakesErrnoByDefault) {
  int fd = ::open("/nonexistent-h1/file", O_RDONLY);
  ASSERT_EQ(fd, -1);
  // The default argument reads errno at this call, so anything placed between open and here that
  // changes errno would change the result.
  Error e = ErrnoError("open", "/nonexistent-h1/file");
  EXPECT_EQ(e.Message(), "open /nonexistent-h1/file: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
}

TEST(ErrorTest, FromCurrentExceptionConvertsWhatIsInFlight) {
  Error original = New("original");
  // Converts inside the catch block, while the exception is still the current one. "nothing
  // thrown" would show that the thrower returned normally.
  auto convert = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return FromCurrentException();
    }
    return New("nothing thrown");
  };
  // Error and Panic both derive from std::exception, so FromException must catch them before it.
  // The general handler would build a new error from what(), and identity would be lost here and
  // in the Panic case below.
  EXPECT_TRUE(convert([&] { throw original; }).SameAs(original));
  EXPECT_EQ(convert([] { throw std::runtime_error("boom"); }).Message(), "boom");
  EXPECT_EQ(convert([] { throw 42; }).Message(), "unknown exception");
  EXPECT_TRUE(convert([&] { throw Panic(original); }).SameAs(original));
  EXPECT_EQ(convert([] { throw Panic("bad state"); }).Message(), "panic: bad state");
  EXPECT_EQ(FromException(nullptr).Message(), "no exception in flight");
  // No catch block is active here: FromException rethrows the captured pointer itself to find out
  // its type.
  EXPECT_EQ(FromException(std::make_exception_ptr(std::logic_error("x"))).Message(), "x");
}

TEST(ErrorTest, PanicHoldsErrorOrPlainValue) {
  Error err = Wrap(ErrTestSentinel(), "selecting one");
  Panic with_error(err);
  EXPECT_TRUE(with_error.HoldsError());
  EXPECT_TRUE(with_error.AsError().SameAs(err));
  EXPECT_TRUE(with_error.Value().empty());
  EXPECT_STREQ(with_error.what(), "selecting one: test sentinel");

  // A string literal selects the std::string constructor, because Error's constructor from a
  // string is explicit and so no Error is made implicitly. Value() keeps the bare text, while
  // what() and AsError() carry the "panic: " prefix.
  Panic with_value("index out of range");
  EXPECT_FALSE(with_value.HoldsError());
  EXPECT_EQ(with_value.Value(), "index out of range");
  EXPECT_STREQ(with_value.what(), "panic: index out of range");
  EXPECT_EQ(with_value.AsError().Message(), "panic: index out of range");
  // The plain value's error knows where the panic was made.
  EXPECT_GT(with_value.AsError().Verbose().size(), with_value.AsError().Message().size());

  try {
    throw Panic("thrown value");
  } catch (const std::exception& e) {
    // what() is virtual, so a handler that knows only std::exception still gets the prefixed text.
    EXPECT_STREQ(e.what(), "panic: thrown value");
  }
}

TEST(ErrorTest, SharedAcrossThreads) {
  // One error read, copied, wrapped and printed from many threads at once.
  Error shared = Wrap(MakeInHelper(), "shared");
  // Declared after shared, so it is destroyed first: the jthreads join in their destructors while
  // the error they refer to still exists.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&shared, i] {
      for (int j = 0; j < 200; ++j) {
        Error local = Wrapf(shared, "thread {}", i);
        ASSERT_TRUE(Is(local, shared));
        ASSERT_EQ(fmt::format("{}", local), fmt::format("thread {}: shared: made in helper", i));
      }
      // Printing makes the threads meet in AppendStack, where one cache of resolved frames is
      // shared under ResolveMutex().
      ASSERT_NE(shared.Verbose().find("MakeInHelper"), std::string::npos);
    });
  }
}

}  // namespace
}  // namespace core
