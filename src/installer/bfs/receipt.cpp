#include "installer/bfs/receipt.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/read_back.h"
#include "core/io/path.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/record/json_stream.h"
#include "installer/bfs/crashpoint.h"
#include "zolder/gzip/gzip.h"

namespace installer::bfs {

VESTORIA_RECORD(Receipt) {
  FIELD(Game).Json("game");
  FIELD(Upload).Json("upload");
  FIELD(Build).Json("build");
  FIELD(Files).Json("files");
  FIELD(InstallerName).Json("installerName");
  FIELD(MSIProductCode).Json("msiProductCode").OmitEmpty();
}

namespace {

// One gzip member at zlib's default level.
std::string Gzip(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw core::New("gzip: could not start the encoder");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw core::Errorf("gzip: encoder ended with {}", rc);
  out.resize(n);
  return out;
}

constexpr const char* kReceiptName = "receipt.json.gz";
// The receipt beneath the install folder: kDotVestoria, then kReceiptName.
constexpr const char* kReceiptRel = ".vestoria/receipt.json.gz";

// Replaces the receipt in the folder `dir` (shown as `dir_name`) whole: a
// new file beside it, synced, renamed over it. Nothing is followed: a link
// standing at the receipt's name is replaced, its target untouched.
void ReplaceAt(int dir, std::string_view dir_name, std::string_view body) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = fmt::format(".{}.tmp{:016x}", kReceiptName, rng());
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && !(errno == EINTR || (errno == EEXIST && attempt < 100))) {
      throw core::ErrnoError("open", core::io::JoinPath(dir_name, tmp));
    }
  }
  core::io::OsFile file(core::io::UniqueFd(fd), core::io::JoinPath(dir_name, tmp));
  try {
    file.Write(core::io::AsBytes(body));
    file.Sync();
    file.Close();
    if (::renameat(dir, tmp.c_str(), dir, kReceiptName) != 0) {
      throw core::ErrnoError("rename", fmt::format("{} {}", file.Name(), core::io::JoinPath(dir_name, kReceiptName)));
    }
  } catch (...) {
    if (file.IsOpen()) {
      try {
        file.Close();
      } catch (const core::Error&) {
        // The failure in flight is the one to report.
      }
    }
    ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
  // The rename lasts once the folder is synced; some file systems cannot
  // sync a folder, and the receipt is in place then anyway.
  int d = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) throw core::ErrnoError("open", dir_name);
  core::io::UniqueFd guard(d);
  if (::fsync(d) != 0 && errno != EINVAL && errno != EROFS) throw core::ErrnoError("sync", dir_name);
}

}  // namespace

std::string ReceiptPath(const std::string& install_folder) {
  return core::io::JoinPath(core::io::JoinPath(install_folder, kDotVestoria), kReceiptName);
}

void Receipt::WriteReceipt(const std::string& install_folder) const {
  try {
    core::io::Stat(install_folder);
  } catch (const core::Error& e) {
    throw core::Errorf("Refusing to write receipt to non-existent directory: {}", e.Message());
  }
  // Beneath the install folder: a ".vestoria" link that leads out of it is
  // refused, never written through.
  std::optional<core::io::Root> root;
  core::io::UniqueFd dot;
  core::Wrapped("creating receipt parent directory", [&] {
    root.emplace(core::io::Root::Open(install_folder));
    dot = root->MkdirAllBeneath(kDotVestoria, 0755);
  });
  std::string body;
  core::Wrapped("encoding receipt", [&] {
    body = core::record::ToJSON(*this);
    body.push_back('\n');
    body = Gzip(body);
  });
  CrashPoint("receipt");
  core::Wrapped("creating receipt file", [&] {
    ReplaceAt(dot.Get(), core::io::DirName(ReceiptPath(install_folder)), body);
  });
}

std::shared_ptr<Receipt> ReadReceipt(const std::string& install_folder) {
  core::io::OsFile file;
  try {
    core::io::Root root = core::io::Root::Open(install_folder);
    // A FIFO or a device standing there is refused, not waited on.
    file = core::io::OpenRegularBeneath(root, kReceiptRel);
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return nullptr;
    throw core::Wrap(e, "reading receipt");
  }
  core::io::BufferedReader in(&file);
  std::unique_ptr<zolder::gzip::SaverReader> gz =
      core::Wrapped("creating decompressor for receipt", [&] { return zolder::gzip::NewSaverReader(in); });
  auto receipt = std::make_shared<Receipt>();
  core::Wrapped("decoding receipt", [&] {
    // Parsed as it is inflated: neither what follows the first fault nor
    // what lies past the bound is ever inflated.
    core::record::JSONStreamParser parser(kMaxReceiptSize);
    std::string buf(64 * 1024, '\0');
    while (!parser.Done()) {
      auto r = gz->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      parser.Write(std::string_view(buf.data(), r.n));
      if (r.status == core::io::ReadStatus::kEnd) break;
    }
    core::record::Value doc = parser.Finish();
    core::record::Decode(doc, core::record::Describe<Receipt>(), receipt.get());
  });
  return receipt;
}

}  // namespace installer::bfs
