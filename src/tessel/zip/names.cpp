// Re-decoding of entry names that were not written as UTF-8.
#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "tessel/zip/reader.h"
#include "tessel/zip/zip_impl.h"

namespace tessel::zip::detail {

namespace {

// The detector sees a little more than this, so many entries cost no more.
constexpr size_t kSampleLimit = 4096;
// Shift_JIS is taken only when the detector is more sure than this.
constexpr int kMinConfidence = 70;

// uchardet 0.0.7 names one charset only when it passed its own confidence
// threshold and gives no figure; such an answer counts as certain.
Detected UchardetDetect(std::string_view sample) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> ud(uchardet_new(),
                                                                            uchardet_delete);
  if (!ud) return {};
  if (uchardet_handle_data(ud.get(), sample.data(), sample.size()) != 0) return {};
  uchardet_data_end(ud.get());
  const char* cs = uchardet_get_charset(ud.get());
  if (cs == nullptr || *cs == '\0') return {};
  std::string name = cs;
  // Our callers compare with the name "Shift_JIS".
  if (name == "SHIFT_JIS") name = "Shift_JIS";
  return {name, 100};
}

std::mutex detector_mu;
CharsetDetector& DetectorSlot() {
  static CharsetDetector d;
  return d;
}

Detected Detect(std::string_view sample) {
  CharsetDetector d;
  {
    std::lock_guard lock(detector_mu);
    d = DetectorSlot();
  }
  return d ? d(sample) : UchardetDetect(sample);
}

}  // namespace

void SetCharsetDetectorForTesting(CharsetDetector d) {
  std::lock_guard lock(detector_mu);
  DetectorSlot() = std::move(d);
}

bool DecodeCharset(const char* charset, std::string_view in, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == iconv_t(-1)) return false;
  std::string result;
  result.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = result.data();
  size_t dst_left = result.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  bool ok = rc != size_t(-1) && src_left == 0;
  if (ok) {
    // Flush any shift state.
    ok = iconv(cd, nullptr, nullptr, &dst, &dst_left) != size_t(-1);
  }
  iconv_close(cd);
  if (!ok) return false;
  result.resize(result.size() - dst_left);
  out = std::move(result);
  return true;
}

void normalizeNameEncoding(std::vector<File*>& files) {
  std::string sample;
  for (File* f : files) {
    if (!f->NonUTF8 || detectUTF8(f->Name).valid) continue;
    sample += f->Name;
    sample += ' ';
    if (sample.size() > kSampleLimit) break;
  }
  if (sample.empty()) return;
  Detected best = Detect(sample);
  const char* charset =
      best.confidence > kMinConfidence && best.charset == "Shift_JIS" ? "SHIFT_JIS" : "CP437";
  for (File* f : files) {
    if (!f->NonUTF8) continue;
    std::string decoded;
    if (DecodeCharset(charset, f->Name, decoded)) f->Name = std::move(decoded);
  }
}

}  // namespace tessel::zip::detail
