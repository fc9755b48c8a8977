/*
 * Declares seven hidden commands that manage storage credentials and buckets through the remote
 * API, and implements their workers. The parser writes every option into one shared static struct;
 * a handler then runs its worker under Must, and the worker logs in, fills a request and sends it.
 * Most creating workers receive their values as arguments, whereas the two that update a bucket or
 * a game read the shared struct themselves and so depend on parsing having happened. The two
 * listings share one paging loop that prints a single table at the end.
 */
#include "cmd/credentials/credentials.h"

#include <map>
#include <memory>

#include "comm/table.h"
#include "core/cli/app.h"
#include "core/io/os_file.h"
#include "core/record/json.h"
#include "core/record/type_of.h"
#include "ruruvud/context.h"
#include "vestapi/client.h"

namespace cmd::credentials {

namespace {

// The number of rows asked for in one request, not a limit on a listing, since ListAllPages goes
// on until the pages run out.
constexpr int64_t kPageSize = 20;

// Every flag of the seven commands; each command reads its own.
struct Args {
  std::string slug, file, region, access_key_id, access_key, session_token;
  // Some fields are bound by several commands, and bucket changes its meaning with them:
  // create-bucket stores the bucket's name in it, while update-bucket and set-game-bucket store
  // the bucket's slug.
  std::string provider, bucket, prefix, credentials, game;
};

Args& Parsed() {
  static Args args;
  return args;
}

void CreateGCSCommand(ruruvud::Context& ctx) {
  const Args& a = Parsed();
  ctx.Must([&] { CreateGCSDo(ctx, a.slug, a.file); });
}
void CreateS3Command(ruruvud::Context& ctx) {
  const Args& a = Parsed();
  // The secret key comes before its id here, the reverse of the order in which the flags are
  // declared. All five parameters are strings, so the compiler would not notice a swap.
  ctx.Must([&] { CreateS3Do(ctx, a.slug, a.region, a.access_key, a.access_key_id, a.session_token); });
}
void ListCredsCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { ListCredsDo(ctx); });
}
void CreateBucketCommand(ruruvud::Context& ctx) {
  const Args& a = Parsed();
  ctx.Must([&] { CreateBucketDo(ctx, a.slug, a.provider, a.bucket, a.prefix, a.credentials); });
}
void ListBucketsCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { ListBucketsDo(ctx); });
}
void UpdateBucketCommand(ruruvud::Context& ctx) {
  // No values are passed along: the worker reads the shared options itself, so calling it from
  // elsewhere means filling them first.
  ctx.Must([&] { UpdateBucketDo(ctx); });
}
void SetGameBucketCommand(ruruvud::Context& ctx) {
  ctx.Must([&] { SetGameBucketDo(ctx); });
}

// Every page of a listing, in order; the rows are kept until the last page
// has come, so a failed page prints nothing.
template <class Fetch, class Rows>
void ListAllPages(comm::Table& table, Fetch fetch, Rows rows) {
  // The first request carries an empty token. If the replies bring the tokens "a", "b" and then
  // none, fetch is called with "", "a" and "b", and one table is printed.
  std::string token;
  for (;;) {
    auto reply = fetch(token);
    // Rows are taken before the token is examined; otherwise the last page, which has no next
    // token, would be lost.
    rows(reply);
    // A missing token and an empty one both end the listing. Sending an empty one back would ask
    // for the first page again and never finish.
    if (!reply.NextPageToken || reply.NextPageToken->empty()) break;
    token = *reply.NextPageToken;
  }
  comm::PrintTable(table);
}

}  // namespace

void CreateGCSDo(ruruvud::Context& ctx, const std::string& slug, const std::string& file) {
  auto client = ctx.AuthenticateViaOauth();
  // This buffer has to stay alive through the parse below, which views the bytes in place instead
  // of copying them into a string.
  std::vector<std::byte> bytes = core::io::ReadFile(file);
  vestapi::CreateGCSCredentialsParams params;
  params.Slug = slug;
  // A flat object of texts; any other shape fails here, before sending.
  core::record::Decode(core::record::ParseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                       core::record::TypeOf<std::map<std::string, std::string>>(), &params.JSON);
  client->CreateGCSCredentials(params);
}

void CreateS3Do(ruruvud::Context& ctx, const std::string& slug, const std::string& region,
                const std::string& access_key, const std::string& access_key_id, const std::string& session_token) {
  auto client = ctx.AuthenticateViaOauth();
  vestapi::CreateS3CredentialsParams params;
  params.Slug = slug;
  params.Region = region;
  params.AccessKey = access_key;
  params.AccessKeyID = access_key_id;
  params.SessionToken = session_token;
  client->CreateS3Credentials(params);
}

void ListCredsDo(ruruvud::Context& ctx) {
  auto client = ctx.AuthenticateViaOauth();
  comm::Table table({"Slug", "Provider", "UUID"});
  // The table is passed for printing and also captured by the second lambda, which appends to it;
  // both must be the same object.
  ListAllPages(
      table,
      [&](const std::string& token) {
        vestapi::ListStorageCredentialsParams p;
        p.PageSize = kPageSize;
        p.PageToken = token;
        return client->ListStorageCredentials(p);
      },
      [&](const vestapi::ListStorageCredentialsResponse& reply) {
        for (const auto& c : reply.Credentials) {
          // Entries of a page can be null and are then left out of the table.
          if (c) table.Append({c->Slug, c->Provider, c->UUID});
        }
      });
}

void CreateBucketDo(ruruvud::Context& ctx, const std::string& slug, const std::string& provider,
                    const std::string& bucket, const std::string& prefix, const std::string& credentials) {
  auto client = ctx.AuthenticateViaOauth();
  vestapi::CreateStorageBucketParams params;
  params.Slug = slug;
  params.Provider = provider;
  params.BucketName = bucket;
  params.ObjectPrefix = prefix;
  params.CredentialsSlug = credentials;
  client->CreateStorageBucket(params);
}

void ListBucketsDo(ruruvud::Context& ctx) {
  auto client = ctx.AuthenticateViaOauth();
  comm::Table table({"Slug", "Provider", "Bucket", "Prefix", "Credentials", "UUID"});
  ListAllPages(
      table,
      [&](const std::string& token) {
        vestapi::ListStorageBucketsParams p;
        p.PageSize = kPageSize;
        p.PageToken = token;
        return client->ListStorageBuckets(p);
      },
      [&](const vestapi::ListStorageBucketsResponse& reply) {
        for (const auto& b : reply.Buckets) {
          if (!b) continue;
          // A bucket may come without credentials, so the pointer is tested first, and the
          // substitute text keeps the row at six cells to match the headings.
          std::string creds = b->Credentials ? b->Credentials->Slug : "None provided";
          table.Append({b->Slug, b->Provider, b->BucketName, b->ObjectPrefix, creds, b->UUID});
        }
      });
}

void UpdateBucketDo(ruruvud::Context& ctx) {
  auto client = ctx.AuthenticateViaOauth();
  vestapi::UpdateStorageBucketParams params;
  // The bucket option holds a slug for this command, hence BucketSlug here, where CreateBucketDo
  // fills BucketName.
  params.BucketSlug = Parsed().bucket;
  params.CredentialsSlug = Parsed().credentials;
  client->UpdateStorageBucket(params);
}

void SetGameBucketDo(ruruvud::Context& ctx) {
  auto client = ctx.AuthenticateViaOauth();
  vestapi::SetGameBucketParams params;
  params.GameSlug = Parsed().game;
  params.BucketSlug = Parsed().bucket;
  client->SetGameBucket(params);
}

void Register(ruruvud::Context& ctx) {
  // Refers to the static options, so the field addresses bound below remain valid after this
  // function returns.
  Args& a = Parsed();
  {
    auto& cmd = ctx.App->Command("create-gcs-creds", "Create GCS credentials.").Hidden();
    // Not required: when the flag is left out, the field stays empty and the request is filled
    // with an empty slug.
    cmd.Flag("slug", "An identifier for the creds.").String(&a.slug);
    cmd.Flag("file", "A file containing the JSON creds.").Required().String(&a.file);
    ctx.Register(cmd, &CreateGCSCommand);
  }
  {
    auto& cmd = ctx.App->Command("create-s3-creds", "Create S3 Credentials.").Hidden();
    cmd.Flag("slug", "An identifier for the creds.").String(&a.slug);
    cmd.Flag("region", "The AWS region of the bucket.").Required().String(&a.region);
    cmd.Flag("access-key-id", "The id of the access key.").Required().String(&a.access_key_id);
    cmd.Flag("access-key", "The access key.").Required().String(&a.access_key);
    cmd.Flag("session-token", "The session token.").String(&a.session_token);
    ctx.Register(cmd, &CreateS3Command);
  }
  // The listings take no flags, so their clause goes straight to Register without a named
  // reference.
  ctx.Register(ctx.App->Command("list-creds", "List credentials.").Hidden(), &ListCredsCommand);
  {
    auto& cmd = ctx.App->Command("create-bucket", "Create a custom storage bucket.").Hidden();
    cmd.Flag("slug", "A human friendly identifier.").String(&a.slug);
    cmd.Flag("provider", "The service provider (gcs or aws).").Required().String(&a.provider);
    // Shares its field with the bucket flags of update-bucket and set-game-bucket, so a change to
    // the field's type or default affects all three commands.
    cmd.Flag("bucket", "The bucket name.").Required().String(&a.bucket);
    cmd.Flag("prefix", "Prefix object names with this.").String(&a.prefix);
    cmd.Flag("credentials", "The slug of the credentials to use.").Required().String(&a.credentials);
    ctx.Register(cmd, &CreateBucketCommand);
  }
  ctx.Register(ctx.App->Command("list-buckets", "List storage buckets.").Hidden(), &ListBucketsCommand);
  {
    auto& cmd = ctx.App->Command("update-bucket", "Update the credentials associated with a bucket.").Hidden();
    cmd.Flag("bucket", "The slug of the bucket to update.").Required().String(&a.bucket);
    cmd.Flag("credentials", "The slug of the credentials to use.").Required().String(&a.credentials);
    ctx.Register(cmd, &UpdateBucketCommand);
  }
  {
    auto& cmd = ctx.App->Command("set-game-bucket", "Set the bucket to be used for future builds of a game.").Hidden();
    cmd.Flag("game", "The slug of the game to update.").Required().String(&a.game);
    cmd.Flag("bucket", "The slug of the bucket to use.").Required().String(&a.bucket);
    ctx.Register(cmd, &SetGameBucketCommand);
  }
}

}  // namespace cmd::credentials
