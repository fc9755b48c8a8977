/*
 * Gates a launch on the user's consent to the agreement text in the install folder. The text is
 * read and hashed, and the digest is compared with the one stored at the last acceptance; only a
 * difference or a missing marker leads to a question to the front-end. State between launches
 * lives solely in the marker file, so a changed text asks again.
 */
#include "endpoints/launch/license.h"

#include <openssl/evp.h>

#include <cstring>

#include "bolvind/errors.h"
#include "bolvind/messages/launch.h"
#include "bolvind/request_context.h"
#include "core/io/os_file.h"
#include "core/io/path.h"

namespace endpoints::launch {

namespace {

std::string DotFolder(const std::string& install_folder) { return core::io::JoinPath(install_folder, ".vestoria"); }

}  // namespace

std::string licensePath(const std::string& install_folder) {
  return core::io::JoinPath(DotFolder(install_folder), "sla.txt");
}

std::string licenseMarkerPath(const std::string& install_folder) {
  return core::io::JoinPath(DotFolder(install_folder), "sla-accepted-hash.sha256");
}

std::string getLicense(const std::string& install_folder) {
  try {
    std::vector<std::byte> bytes = core::io::ReadFile(licensePath(install_folder));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const core::Error&) {
    // An empty file gives the same result as a missing one, so ensureLicenseAcceptance lets both
    // pass without a question.
    return "";
  }
}

std::optional<std::vector<std::byte>> getLicenseMarker(const std::string& install_folder) {
  try {
    return core::io::ReadFile(licenseMarkerPath(install_folder));
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::array<std::byte, 32> hashLicense(const std::string& text) {
  std::array<std::byte, 32> digest{};
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and stores the byte count in len, which must fill the 32-byte
  // array.
  if (EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != digest.size()) {
    throw core::New("hashing license: SHA-256 failed");
  }
  return digest;
}

void writeLicenseMarker(const std::string& install_folder, const std::array<std::byte, 32>& digest) {
  core::io::WriteFileAtomic(licenseMarkerPath(install_folder), core::io::ConstByteSpan(digest.data(), digest.size()),
                            0644);
}

void ensureLicenseAcceptance(bolvind::RequestContext& rc, const std::string& install_folder) {
  const quarn::state::Consumer& consumer = rc.Consumer;
  const std::string text = getLicense(install_folder);
  if (text.empty()) {
    consumer.Debugf("No license agreement, continuing");
    return;
  }
  const std::array<std::byte, 32> digest = hashLicense(text);
  const std::optional<std::vector<std::byte>> marker = getLicenseMarker(install_folder);
  // The size is compared first because memcmp reads 32 bytes from both sides: a marker of 31 bytes
  // counts as a different acceptance and is not read past its end.
  if (marker && marker->size() == digest.size() && std::memcmp(marker->data(), digest.data(), digest.size()) == 0) {
    consumer.Infof("License agreement already accepted");
    return;
  }
  if (marker) {
    consumer.Infof("Found license, a different one was accepted before");
  } else {
    consumer.Infof("Found license, never accepted before");
  }
  bolvind::AcceptLicenseParams params;
  params.Text = text;
  const bolvind::AcceptLicenseResult res = bolvind::messages::AcceptLicense.Call(rc, params);
  if (!res.Accept) {
    consumer.Errorf("License rejected, cancelling launch");
    // The throw comes before the write, so a refusal leaves an older marker as it was.
    throw bolvind::NewError(bolvind::CodeOperationCancelled);
  }
  try {
    // This stores the digest of the text that was shown, not of a fresh read, so a file replaced
    // while the user was deciding asks again at the next launch. If the write fails, the present
    // launch still goes on and the next one asks again.
    writeLicenseMarker(install_folder, digest);
  } catch (const core::Error& e) {
    consumer.Warnf("Could not write license marker: {:+}", e);
  }
}

}  // namespace endpoints::launch
