/*
 * Checks the exact URL text of the builders, with a key whose "+", "/" and "=" must come out as
 * %2B, %2F and %3D.
 */
#include "tovikio/client.h"

#include <gtest/gtest.h>

namespace tovikio {
namespace {

TEST(Client, BuildsDownloadURLs) {
  Client c = ClientWithKey("k+/=");
  // The two trailing slashes must shrink to the single one that joins base and path.
  c.BaseURL = "http://127.0.0.1:9/api//";
  EXPECT_EQ(c.MakeUploadDownloadURL({.UploadID = -3, .UUID = "", .Credentials = {}}),
            "http://127.0.0.1:9/api/uploads/-3/download?api_key=k%2B%2F%3D");
  // The parameters follow in key order, whatever order they were added in; the blank in the uuid
  // becomes "+".
  EXPECT_EQ(c.MakeUploadDownloadURL(
                {.UploadID = 5, .UUID = "u u", .Credentials = {.DownloadKeyID = 7, .Password = "p", .Secret = "s"}}),
            "http://127.0.0.1:9/api/uploads/5/download?api_key=k%2B%2F%3D&download_key_id=7&password=p&secret=s&uuid=u+u");
  EXPECT_EQ(c.MakeBuildDownloadURL({.BuildID = 8, .Type = "archive", .SubType = "", .UUID = "", .Credentials = {}}),
            "http://127.0.0.1:9/api/builds/8/download/archive/default?api_key=k%2B%2F%3D");
  EXPECT_EQ(c.MakeBuildDownloadURL({.BuildID = 8, .Type = "a/b?c", .SubType = "x", .UUID = "", .Credentials = {}}),
            "http://127.0.0.1:9/api/builds/8/download/a%2Fb%3Fc/x?api_key=k%2B%2F%3D");
  EXPECT_EQ(c.MakeBuildFileDownloadURL({.BuildID = 1, .FileID = 2}),
            "http://127.0.0.1:9/api/quarn/builds/1/files/2/download?api_key=k%2B%2F%3D");
  EXPECT_EQ(c.MakeValuesPath({}, "/x/"), "http://127.0.0.1:9/api/x");
  EXPECT_EQ(ClientWithKey("k").BaseURL, kDefaultBaseURL);
}

}  // namespace
}  // namespace tovikio
