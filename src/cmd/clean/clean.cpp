#include "cmd/clean/clean.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "comm/output.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/io.h"
#include "core/io/os_file.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/time.h"

namespace cmd::clean {

VESTORIA_RECORD(CleanPlan) {
  FIELD(BasePath);
  FIELD(Entries);
}

namespace {

// The base folder, opened on first use. A base that does not exist holds
// nothing to clean.
class Base {
 public:
  explicit Base(std::string path) : path_(path.empty() ? "." : std::move(path)) {}

  const std::string& Path() const { return path_; }

  // nullptr when the base does not exist; throws when it cannot be opened.
  const core::io::Root* Get() {
    if (!opened_) {
      opened_ = true;
      try {
        root_.emplace(core::io::Root::Open(path_));
      } catch (const core::Error& e) {
        if (!core::IsNotExist(e)) throw;
      }
    }
    return root_ ? &*root_ : nullptr;
  }

 private:
  std::string path_;
  bool opened_ = false;
  std::optional<core::io::Root> root_;
};

bool Outside(const core::Error& e) { return core::Is(e, core::io::ErrOutsideRoot()); }

void Refuse(const std::string& entry, std::string_view why) {
  comm::Warnf("Refusing to clean {}: {}", entry, why);
}

// One entry. Returns normally when it was removed, left in place or
// skipped; throws what stops the whole clean.
void CleanEntry(Base& base, const std::string& entry) {
  std::optional<std::string> rel = core::io::CleanBeneath(entry);
  if (!rel) {
    Refuse(entry, fmt::format("path leads outside {}", base.Path()));
    return;
  }
  const core::io::Root* root = base.Get();
  if (root == nullptr) return;
  core::io::FileInfo info;
  try {
    info = root->LstatBeneath(*rel);
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return;
    if (Outside(e)) return Refuse(entry, e.Message());
    throw;
  }
  try {
    root->RemoveBeneath(*rel);
  } catch (const core::Error& e) {
    if (info.IsDir()) return;  // not empty, or the base itself: left in place
    if (core::IsNotExist(e)) return;
    if (Outside(e)) return Refuse(entry, e.Message());
    throw;
  }
}

}  // namespace

void Do(const std::string& plan_path) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::byte> bytes = core::io::ReadFile(plan_path);
  CleanPlan plan;
  core::record::DecodeJSON(core::io::AsString(bytes), &plan);

  comm::Logf("Cleaning {} entries from {}", plan.Entries.size(), plan.BasePath);
  Base base(plan.BasePath);
  for (const std::string& entry : plan.Entries) CleanEntry(base, entry);

  const core::Duration elapsed(std::chrono::steady_clock::now() - start);
  const double rate = double(plan.Entries.size()) / elapsed.Seconds();
  comm::Statf("Done in {} ({:.2f} entries/s)", elapsed.String(), rate);
}

}  // namespace cmd::clean
