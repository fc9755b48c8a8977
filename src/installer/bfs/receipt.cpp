#include "installer/bfs/receipt.h"

#include <zlib.h>

#include <cstring>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/describe.h"
#include "core/record/json.h"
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

}  // namespace

std::string ReceiptPath(const std::string& install_folder) {
  return core::io::JoinPath(core::io::JoinPath(install_folder, kDotVestoria), "receipt.json.gz");
}

void Receipt::WriteReceipt(const std::string& install_folder) const {
  try {
    core::io::Stat(install_folder);
  } catch (const core::Error& e) {
    throw core::Errorf("Refusing to write receipt to non-existent directory: {}", e.Message());
  }
  std::string path = ReceiptPath(install_folder);
  try {
    core::io::MkdirAll(core::io::DirName(path), 0755);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "creating receipt parent directory");
  }
  std::string body;
  try {
    body = core::record::ToJSON(*this);
    body.push_back('\n');
    body = Gzip(body);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "encoding receipt");
  }
  CrashPoint("receipt");
  try {
    core::io::WriteFileAtomic(path, core::io::AsBytes(body), 0666);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "creating receipt file");
  }
}

std::shared_ptr<Receipt> ReadReceipt(const std::string& install_folder) {
  std::string path = ReceiptPath(install_folder);
  core::io::OsFile file;
  try {
    file = core::io::Open(path);
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return nullptr;
    throw core::Wrap(e, "reading receipt");
  }
  core::io::BufferedReader in(&file);
  std::unique_ptr<zolder::gzip::SaverReader> gz;
  try {
    gz = zolder::gzip::NewSaverReader(in);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "creating decompressor for receipt");
  }
  auto receipt = std::make_shared<Receipt>();
  try {
    std::string text;
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto r = gz->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      text.append(buf.data(), r.n);
      if (r.status == core::io::ReadStatus::kEnd) break;
    }
    core::record::Value doc = core::record::ParseJSON(text, {.allow_trailing = true});
    core::record::Decode(doc, core::record::Describe<Receipt>(), receipt.get());
  } catch (const core::Error& e) {
    throw core::Wrap(e, "decoding receipt");
  }
  return receipt;
}

}  // namespace installer::bfs
