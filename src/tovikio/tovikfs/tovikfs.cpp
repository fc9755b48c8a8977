/*
 * Resolves a tovikfs URL into a callable that builds the matching web API download URL.
 * MakeResource checks the host, takes the key from the query, finds the path form with MatchPath
 * and reads ids from the split path by fixed position. Bad input is therefore reported while
 * resolving, before the callable exists. The result pairs that callable with NeedsRenewal, which
 * tells from a reply's status when the URL has to be renewed.
 */
#include "tovikio/tovikfs/tovikfs.h"

#include <charconv>
#include <limits>
#include <map>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "tovikio/client.h"
#include "webrig/timeout/http.h"

namespace tovikio::tovikfs {

namespace {

enum class SourceType {
  kDownloadUpload,
  kDownloadBuild,
  kKeyDownloadUpload,
  kKeyDownloadBuild,
  kQuarnDownloadBuild,
};

// The forms exclude one another, since "*" stops at a slash and the literal parts differ, so the
// order of the table does not matter. MakeResource keeps a pointer into it, which holds because
// the vector is static and constant.
const std::vector<std::pair<std::string_view, SourceType>>& Patterns() {
  static const std::vector<std::pair<std::string_view, SourceType>> p = {
      {"/upload/*/download", SourceType::kDownloadUpload},
      {"/uploads/*/download", SourceType::kDownloadUpload},
      {"/upload/*/download/builds/*/*", SourceType::kDownloadBuild},
      {"/uploads/*/download/builds/*/*", SourceType::kDownloadBuild},
      {"/download-key/*/download/*", SourceType::kKeyDownloadUpload},
      {"/download-key/*/download/*/builds/*/*", SourceType::kKeyDownloadBuild},
      {"/quarn/builds/*/files/*/download", SourceType::kQuarnDownloadBuild},
  };
  return p;
}

// Decoded form query, values in order of appearance; pairs with a bad
// escape are dropped.
Values ParseQuery(std::string_view raw) {
  Values out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view pair = raw.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // Blanks are restored before unescaping, so that "%2B" still ends up as a real plus: "a%2Bb+c"
    // gives "a+b c".
    for (char& c : key) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    try {
      // The key's entry is created before the value is unescaped, so "bad=%zz" leaves "bad" with
      // an empty list. Readers of the map must check for that, as First and ParseGameCredentials
      // do.
      out[core::Unescape(key)].push_back(core::Unescape(value));
    } catch (const core::Error&) {
      // A pair that does not unescape is left out.
    }
  }
  return out;
}

std::string First(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

// The whole text as a decimal integer with an optional sign; 0 when it is
// not one, the nearest limit when out of range.
int64_t Lenient(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a "-" but no "+". The scan above left only digits after the sign, so overflow
  // is the one failure that remains: "99999999999999999999" becomes 9223372036854775807.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return s.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return v;
}

// Throws where Lenient falls back: an empty text and "12x" are syntax errors, a number that does
// not fit int64_t is a range error.
int64_t Strict(std::string_view s) {
  int64_t v = 0;
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != t.data() + t.size()) {
    throw core::Errorf("strconv.ParseInt: parsing {}: invalid syntax", core::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    throw core::Errorf("strconv.ParseInt: parsing {}: value out of range", core::Quote(s));
  }
  return v;
}

GameCredentials ParseGameCredentials(const Values& q) {
  GameCredentials c;
  if (auto it = q.find("download_key_id"); it != q.end() && !it->second.empty()) {
    // The last of several values counts, unlike the API key, where First takes the first: 1 and
    // then 4 gives 4.
    c.DownloadKeyID = Lenient(it->second.back());
  }
  return c;
}

// Build file kinds come from the user and go into a path that carries the
// key: only lower-case letters and "_".
const std::string& CheckType(const std::string& type) {
  bool ok = !type.empty();
  for (char c : type) ok = ok && ((c >= 'a' && c <= 'z') || c == '_');
  if (!ok) throw core::Errorf("invalid tovikfs build file type: {}", core::Quote(type));
  return type;
}

// A leading slash yields an empty first piece: "/uploads/5/download" gives "", "uploads", "5",
// "download", which puts the id at index 2.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Backtracks by recursion. A nested call has one pattern character less, so the depth is bounded
// by the pattern's length and not by the path's.
bool MatchPath(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == '*') {
    // Try every run without "/", the empty one first.
    for (size_t n = 0;; ++n) {
      if (MatchPath(pattern.substr(1), path.substr(n))) return true;
      if (n == path.size() || path[n] == '/') return false;
    }
  }
  return !path.empty() && pattern.front() == path.front() && MatchPath(pattern.substr(1), path.substr(1));
}

bool NeedsRenewal(const webrig::timeout::Response& response, std::string_view) {
  return response.StatusCode == 400 || response.StatusCode == 403;
}

quarn::eos::Resource TovikFS::MakeResource(const core::URL& url) {
  if (!url.Host.empty()) {
    throw core::Errorf("invalid tovikfs URL (must start with tovikfs:///): {}", url.StringWithoutQuery());
  }
  Values query = ParseQuery(url.RawQuery);
  const std::string key = First(query, "api_key");
  if (key.empty()) throw core::New("missing API key");
  query.erase("api_key");

  Client client = ClientWithKey(key);
  if (!TovikServer.empty()) client.BaseURL = TovikServer;
  if (!UserAgent.empty()) client.UserAgent = UserAgent;

  const std::string& path = url.Path;
  const SourceType* type = nullptr;
  for (const auto& [pattern, kind] : Patterns()) {
    if (MatchPath(pattern, path)) {
      type = &kind;
      break;
    }
  }
  if (type == nullptr) throw core::Errorf("unrecognized tovikfs pattern: {}", path);

  // The match fixed the number of slashes, since "*" matches none, so the indexes used below are
  // in range; a piece may still be empty.
  const std::vector<std::string> seg = Split(path);
  const std::string uuid = First(query, "uuid");
  const GameCredentials creds = ParseGameCredentials(query);
  quarn::eos::GetURLFunc get_url;
  switch (*type) {
    case SourceType::kDownloadUpload: {
      const int64_t upload_id = Lenient(seg[2]);
      // The captures are copies, so the callable does not depend on `url` or on this handler
      // staying alive.
      get_url = [client, upload_id, uuid, creds] {
        return client.MakeUploadDownloadURL({.UploadID = upload_id, .UUID = uuid, .Credentials = creds});
      };
      break;
    }
    case SourceType::kDownloadBuild: {
      // In "/uploads/5/download/builds/7/archive" index 5 is the build and 6 the kind; the upload
      // id at index 2 is matched but not used.
      const int64_t build_id = Lenient(seg[5]);
      const std::string file_type = CheckType(seg[6]);
      get_url = [client, build_id, file_type, uuid, creds] {
        return client.MakeBuildDownloadURL(
            {.BuildID = build_id, .Type = file_type, .SubType = "", .UUID = uuid, .Credentials = creds});
      };
      break;
    }
    case SourceType::kKeyDownloadUpload: {
      const int64_t upload_id = Lenient(seg[4]);
      GameCredentials key_creds = creds;
      // The id in the path replaces a download_key_id from the query, even when it is 0, which
      // then leaves the parameter out.
      key_creds.DownloadKeyID = Lenient(seg[2]);
      get_url = [client, upload_id, uuid, key_creds] {
        return client.MakeUploadDownloadURL({.UploadID = upload_id, .UUID = uuid, .Credentials = key_creds});
      };
      break;
    }
    case SourceType::kKeyDownloadBuild: {
      GameCredentials key_creds = creds;
      key_creds.DownloadKeyID = Lenient(seg[2]);
      const int64_t build_id = Lenient(seg[6]);
      const std::string file_type = CheckType(seg[7]);
      get_url = [client, build_id, file_type, uuid, key_creds] {
        return client.MakeBuildDownloadURL(
            {.BuildID = build_id, .Type = file_type, .SubType = "", .UUID = uuid, .Credentials = key_creds});
      };
      break;
    }
    case SourceType::kQuarnDownloadBuild: {
      // "/quarn/builds/x/files/8/download" throws here, whereas the other forms would go on with
      // id 0.
      const int64_t build_id = Strict(seg[3]);
      const int64_t file_id = Strict(seg[5]);
      get_url = [client, build_id, file_id] {
        return client.MakeBuildFileDownloadURL({.BuildID = build_id, .FileID = file_id});
      };
      break;
    }
  }
  return quarn::eos::Resource{.GetURL = std::move(get_url), .NeedsRenewal = &NeedsRenewal};
}

}  // namespace tovikio::tovikfs
