#include "quarn/eos/eos.h"

#include <cassert>
#include <map>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/time.h"

namespace quarn::eos {

namespace {

constexpr std::string_view kNullName = "/dev/null";

// What "/dev/null" opens as, on every platform.
class EmptyFile final : public core::io::File {
 public:
  void Close() override {}
  size_t Read(core::io::ByteSpan) override { return 0; }
  size_t ReadAt(core::io::ByteSpan, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, core::io::Whence) override {
    if (offset != 0) throw core::New("cannot seek into /dev/null");
    return 0;
  }
  core::io::FileInfo Stat() override {
    return core::io::FileInfo(std::string(kNullName), 0, core::io::FileMode(0644), core::Time());
  }
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers;
};

Registry& GetRegistry() {
  static Registry* r = new Registry();  // never destroyed: read until _exit
  return *r;
}

std::shared_ptr<Handler> FindHandler(std::string_view scheme) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.handlers.find(scheme);
  return it == r.handlers.end() ? nullptr : it->second;
}

// The remote file of a resource. Not available yet: the random-access
// HTTP file comes with the API client.
std::unique_ptr<core::io::File> OpenRemote(std::string_view name, const core::URL& url,
                                           const Resource& /*resource*/, const EOSSettings& /*settings*/) {
  throw core::Errorf("opening {}: remote {} files are not supported yet", Redact(name), url.Scheme);
}

}  // namespace

void RegisterHandler(std::shared_ptr<Handler> handler) {
  assert(handler != nullptr);
  std::string scheme = handler->Scheme();
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  if (r.handlers.count(scheme) != 0) throw core::Errorf("already have a handler for {}:", scheme);
  r.handlers.emplace(std::move(scheme), std::move(handler));
}

std::unique_ptr<core::io::File> Open(std::string_view name, const std::vector<Option>& options) {
  EOSSettings settings = DefaultSettings();
  for (const Option& option : options) option.Apply(settings);

  if (name == kNullName) return std::make_unique<EmptyFile>();
  core::URL url = core::ParseURL(name);
  if (url.Scheme == "http" || url.Scheme == "https") {
    const std::string address(name);
    Resource simple{
        .GetURL = [address] { return address; },
        .NeedsRenewal = [](const webrig::timeout::Response&, std::string_view) { return false; },
    };
    return OpenRemote(name, url, simple, settings);
  }
  if (std::shared_ptr<Handler> handler = FindHandler(url.Scheme); handler != nullptr && !url.Scheme.empty()) {
    Resource resource;
    try {
      resource = handler->MakeResource(url);
    } catch (const core::Error&) {
      throw;
    } catch (...) {
      throw core::FromCurrentException();
    }
    return OpenRemote(name, url, resource, settings);
  }
  return std::make_unique<core::io::OsFile>(core::io::Open(std::string(name)));
}

std::string Redact(std::string_view name) {
  try {
    return core::ParseURL(name).Path;
  } catch (const core::Error&) {
    return std::string(name);
  }
}

}  // namespace quarn::eos
