/*
 * Checks the command context without contacting a service: the user agent, address handling,
 * compression settings, error exits, handler registration and the choice of a saved key, and also
 * how the program's own path is resolved. Most tests walk a table of cases and make a fresh
 * Context for each, so no state carries over. Code that ends the process runs in a child through
 * EXPECT_EXIT, which checks both the exit status and standard error. Tests that depend on
 * VESTORIA_API_KEY set it through ScopedEnv, which puts the old value back.
 */
#include "ruruvud/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "comm/output.h"
#include "comm/testing.h"
#include "core/cli/app.h"
#include "core/exit.h"
#include "core/log.h"
#include "quarn/wire/messages.h"
#include "ruruvud/executable.h"
#include "vestapi/client.h"

namespace ruruvud {
namespace {

using ::testing::HasSubstr;

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the caller's text must outlive the object; the tests pass literals.
  const char* name_;
  // No value means the variable was unset, which the destructor restores differently from a
  // variable that was set but empty.
  std::optional<std::string> old_;
};

TEST(ContextTest, UserAgent) {
  struct Case {
    const char* version;
    const char* commit;
    const char* addition;
    const char* want;
  };
  // The commit replaces the version only for exactly "head" and only when it is not empty: "Head"
  // is printed as it stands, and 1.0.6 ignores abc123.
  const Case cases[] = {
      {"1.0.6", "", "", "bolvin/1.0.6"},
      {"1.0.6", "abc123", "", "bolvin/1.0.6"},
      {"head", "abc123", "", "bolvin/abc123"},
      {"head", "", "", "bolvin/head"},
      {"1.0.6", "", "my tool 2.0 (ci)", "bolvin/1.0.6 my tool 2.0 (ci)"},
      {"head", "abc123", "x", "bolvin/abc123 x"},
      {"Head", "abc123", "", "bolvin/Head"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.Version = c.version;
    ctx.Commit = c.commit;
    ctx.UserAgentAddition = c.addition;
    EXPECT_EQ(ctx.UserAgent(), c.want) << c.version << "/" << c.commit << "/" << c.addition;
  }
}

TEST(ContextTest, SetAddress) {
  struct Case {
    const char* address;
    const char* api;
    const char* web;
  };
  // Printing the parsed address lower-cases the scheme but keeps the case of the host. User info,
  // port, path, query and fragment survive in both addresses, and an "api." in the path is not
  // touched. An empty address parses and leaves both empty.
  const Case cases[] = {
      {"https://vestoria.example", "https://vestoria.example", "https://vestoria.example"},
      {"https://api.vestoria.example/v2/", "https://api.vestoria.example/v2/", "https://vestoria.example/v2/"},
      {"http://api.localhost:8080/base?x=1#top", "http://api.localhost:8080/base?x=1#top",
       "http://localhost:8080/base?x=1#top"},
      {"HTTPS://api.Example.com", "https://api.Example.com", "https://Example.com"},
      {"https://user:pw@api.example.com/", "https://user:pw@api.example.com/", "https://user:pw@example.com/"},
      {"https://apix.example.com", "https://apix.example.com", "https://apix.example.com"},
      {"https://example.com/api.x", "https://example.com/api.x", "https://example.com/api.x"},
      {"http://[::1]:9000/p", "http://[::1]:9000/p", "http://[::1]:9000/p"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.SetAddress(c.address);
    EXPECT_EQ(ctx.APIAddress(), c.api) << c.address;
    EXPECT_EQ(ctx.WebAddress(), c.web) << c.address;
  }
}

TEST(ContextDeathTest, SetAddressEndsTheProcessOnAParseError) {
  // The threadsafe style runs the test binary again for each child instead of continuing from a
  // bare fork, so threads of the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* address;
    const char* message;
  };
  // The messages are regular expressions matched against standard error, so a literal "[" is
  // escaped. The anchors ^ and $ make sure nothing else is printed; the last case checks only the
  // end of the message.
  const Case cases[] = {
      {"http://api.x:abc/", "^parse \"http://api.x:abc/\": invalid port \":abc\" after host\n$"},
      {"://nothing", "^parse \"://nothing\": missing protocol scheme\n$"},
      {"http://a b.com/", "^parse \"http://a b.com/\": invalid character \" \" in host name\n$"},
      {"http://[::1/", "^parse \"http://\\[::1/\": missing ']' in host\n$"},
      {"http://x.com/%zz", "^parse \"http://x.com/%zz\": invalid URL escape \"%zz\"\n$"},
      {"http://x.com/\x7f", "invalid control character in URL\n$"},
  };
  for (const Case& c : cases) {
    // Should SetAddress return, core::Exit(0) ends the child with status 0, and the expected
    // status 1 then fails the case.
    EXPECT_EXIT(
        {
          Context ctx;
          ctx.SetAddress(c.address);
          core::Exit(0);
        },
        ::testing::ExitedWithCode(1), c.message)
        << c.address;
  }
}

TEST(ContextTest, CompressionSettings) {
  struct Case {
    const char* name;
    int64_t quality;
    quarn::wire::CompressionAlgorithm algorithm;
  };
  using quarn::wire::CompressionAlgorithm;
  const Case cases[] = {
      {"none", 1, CompressionAlgorithm::NONE},
      {"brotli", 1, CompressionAlgorithm::BROTLI},
      {"gzip", 3, CompressionAlgorithm::GZIP},
      {"zstd", 9, CompressionAlgorithm::ZSTD},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.CompressionAlgorithm = c.name;
    ctx.CompressionQuality = c.quality;
    quarn::wire::CompressionSettings got = ctx.CompressionSettings();
    EXPECT_EQ(got.Algorithm, c.algorithm) << c.name;
    EXPECT_EQ(got.Quality, c.quality) << c.name;
  }
  // Pins the number behind the enum name, since reordering the enumerators would change the value
  // without breaking the comparisons above.
  EXPECT_EQ(static_cast<int32_t>(CompressionAlgorithm::ZSTD), 3);

  Context ctx;
  ctx.CompressionAlgorithm = "lzma";
  try {
    ctx.CompressionSettings();
    ADD_FAILURE() << "no panic";
  } catch (const core::Panic& p) {
    // The panic carries plain text, not a wrapped core::Error.
    EXPECT_FALSE(p.HoldsError());
    EXPECT_EQ(p.Value(), "Unknown compression algorithm: lzma");
  }
}

// The error Must is given in the death tests below; its stack names this
// function.
[[gnu::noinline]] core::Error Boom() { return core::Wrap(core::New("disk on fire"), "writing patch"); }

TEST(ContextDeathTest, MustPrintsByMode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool verbose;
    bool json;
    const char* output;  // what reaches standard error (both streams go there)
  };
  // Plain mode prints the message alone. Verbose adds the stack, in which Boom must appear. JSON
  // puts message and stack into one object, with the line break escaped, followed by the "bailing
  // out" line.
  const Case cases[] = {
      {false, false, "^writing patch: disk on fire\n$"},
      {true, false, "^writing patch: disk on fire\n[^\n]*Boom"},
      {false, true,
       "^\\{\"message\":\"writing patch: disk on fire\\\\n[^\n]*Boom[^\n]*\",\"time\":[0-9]+,\"type\":\"error\"\\}\n"
       "bailing out: writing patch: disk on fire\n"},
  };
  for (const Case& c : cases) {
    // Both output streams are sent to descriptor 2 because EXPECT_EXIT looks only at standard
    // error. The first two Must calls carry no error and have to return, or the text of the third
    // would never appear.
    EXPECT_EXIT(
        {
          comm::SetStreamsForTesting(0, 2, 2);
          core::log::SetOutput(2);
          comm::Configure(comm::Settings{.verbose = c.verbose, .json = c.json});
          Context ctx;
          ctx.Verbose = c.verbose;
          ctx.JSON = c.json;
          ctx.Must(std::optional<core::Error>());  // no error: returns
          ctx.Must([] {});
          ctx.Must(Boom());
        },
        ::testing::ExitedWithCode(1), c.output)
        << c.verbose << c.json;
  }
  // Whatever a function passed to Must throws is turned into an error.
  EXPECT_EXIT(
      {
        core::log::SetOutput(2);
        Context ctx;
        ctx.Must([] { throw std::runtime_error("plain exception"); });
      },
      ::testing::ExitedWithCode(1), "^plain exception\n$");
}

TEST(ContextTest, RegisterReplacesEarlierHandlers) {
  core::cli::App app("t", "test");
  Context ctx;
  ctx.App = &app;
  int called = 0;
  auto& cmd = app.Command("upgrade", "u").Alias("update");
  ctx.Register(cmd, [&](Context&) { called = 1; });
  // Asking for "upgrade" again yields the same full name, so this handler takes over the existing
  // entry. The alias "update" gets no entry of its own, which is why the size stays 1.
  ctx.Register(app.Command("upgrade", "u"), [&](Context&) { called = 2; });
  ASSERT_EQ(ctx.Commands.size(), 1u);
  ctx.Commands.at("upgrade")(ctx);
  EXPECT_EQ(called, 2);
}

TEST(ContextTest, HasSavedCredentials) {
  // The process id in the name keeps test runs that overlap apart.
  auto dir = std::filesystem::temp_directory_path() / ("ruruvud-creds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "key") << "secret";
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    const char* env;
    std::string identity;
    bool want;
  };
  // An empty variable counts as unset. A path below the regular file "key" fails with ENOTDIR, not
  // ENOENT, and so counts as saved credentials, while a missing parent folder gives ENOENT and
  // does not.
  const Case cases[] = {
      {nullptr, (dir / "missing").string(), false},
      {"", (dir / "missing").string(), false},
      {"k", (dir / "missing").string(), true},
      {nullptr, (dir / "key").string(), true},
      {nullptr, (dir / "dangling").string(), true},    // the link itself exists
      {nullptr, (dir / "key" / "sub").string(), true},  // not "does not exist"
      {nullptr, (dir / "nodir" / "key").string(), false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VESTORIA_API_KEY", c.env);
    Context ctx;
    ctx.Identity = c.identity;
    EXPECT_EQ(ctx.HasSavedCredentials(), c.want) << c.identity << " env=" << (c.env ? c.env : "(unset)");
  }
  std::filesystem::remove_all(dir);
}

// The key's road: the environment beats the key file, which is neither
// read nor touched then; the key file's key is used without a line end.
TEST(ContextTest, ClientsForTheSavedKey) {
  Context ctx;
  ctx.Version = "1.0.6";
  ctx.UserAgentAddition = "ci";
  // Saved keys are used without asking the service, so nothing has to listen at this address.
  ctx.SetAddress("http://127.0.0.1:9/");
  std::shared_ptr<vestapi::Client> client = ctx.NewClient("k0");
  EXPECT_EQ(client->Key, "k0");
  EXPECT_EQ(client->BaseURL, ctx.APIAddress());
  EXPECT_EQ(client->UserAgent, "bolvin/1.0.6 ci");
  EXPECT_EQ(client->HTTPClient, ctx.HTTPClient);

  std::filesystem::path dir = std::filesystem::temp_directory_path() / "ctx-key-test";
  // The folder name is fixed, so leftovers of an interrupted run are cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ctx.Identity = (dir / "creds").string();
  std::ofstream(ctx.Identity) << "file-key\n";
  // The loose mode serves as a marker: reading the key file would tighten it to 0600, so finding
  // 0644 afterwards shows that the environment's key was used without opening the file.
  ASSERT_EQ(::chmod(ctx.Identity.c_str(), 0644), 0);
  {
    ScopedEnv env("VESTORIA_API_KEY", "env-key");
    EXPECT_EQ(ctx.AuthenticateViaOauth()->Key, "env-key");
    struct ::stat st {};
    ASSERT_EQ(::stat(ctx.Identity.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // An empty variable gives no key, so the lookup moves on to the key file, whose "file-key" must
  // come back without its line end.
  ScopedEnv env("VESTORIA_API_KEY", "");
  EXPECT_EQ(ctx.AuthenticateViaOauth()->Key, "file-key");
  std::filesystem::remove_all(dir);
}

TEST(ExecutablePathTest, Resolve) {
  struct Case {
    const char* path;
    const char* start_dir;
    const char* want;  // null: "cannot find executable path"
  };
  // An absolute path is taken as it is, even without a start folder. A relative one is joined to
  // the start folder, dropping "./" and not doubling a trailing slash: "/home/u/" and
  // "bin/vestoria-cli" give "/home/u/bin/vestoria-cli". A relative path without a start folder
  // fails, as does an empty path.
  const Case cases[] = {
      {"/usr/bin/vestoria-cli", "/home/u", "/usr/bin/vestoria-cli"},
      {"./vestoria-cli", "/home/u", "/home/u/vestoria-cli"},
      {"bin/vestoria-cli", "/home/u/", "/home/u/bin/vestoria-cli"},
      {"/abs", "", "/abs"},
      {"rel", "", nullptr},
      {"", "/home/u", nullptr},
  };
  for (const Case& c : cases) {
    if (c.want == nullptr) {
      try {
        ResolveExecutablePath(c.path, c.start_dir);
        ADD_FAILURE() << "no error for " << c.path;
      } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "cannot find executable path");
      }
    } else {
      EXPECT_EQ(ResolveExecutablePath(c.path, c.start_dir), c.want);
    }
  }
  std::string self = ExecutablePath();
  EXPECT_TRUE(self.starts_with("/")) << self;
  // Ties the test to its binary's name; a renamed test target needs the new name here.
  EXPECT_TRUE(self.ends_with("/ruruvud_test")) << self;
}

}  // namespace
}  // namespace ruruvud
