// Fuzz entry: what a client sends over TCP, as the transport reads it: the
// line framing with its caps, the JSON-RPC envelope and the secret gate,
// without a socket. The first byte chooses how the rest is cut into reads.
//
// Every line the daemon writes is one JSON value; nothing reaches the
// daemon's handler before Meta.Authenticate succeeded with the secret; no
// batch is served before that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bolvind/jsonrpc2.h"
#include "bolvind/server.h"
#include "bolvind/server_tcp_impl.h"
#include "core/record/json.h"

namespace {

using core::record::Value;

// The seeds of scripts/fuzz_seeds.py authenticate with this.
const std::string kFuzzSecret(144, 's');

class Lines final : public bolvind::jsonrpc2::ObjectStream {
 public:
  void WriteObject(const Value& message) override { WriteEncoded(core::record::ToJSON(message)); }
  void WriteEncoded(std::string json) override {
    if (closed_) throw core::New("closed");
    if (json.find('\n') != std::string::npos) abort();  // would break the framing
    try {
      Value v = core::record::ParseJSON(json);
      if (v.IsArray() && !authenticated_now()) abort();  // a batch served before the gate opened
    } catch (const core::Error&) {
      abort();
    }
  }
  void Close() override { closed_ = true; }
  std::function<bool()> authenticated_now;

 private:
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = size_t(data[0]) * 61 + 1;  // 1 to 15556 bytes per read
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto stream = std::make_shared<Lines>();
  auto gate = std::make_shared<bolvind::Gate>();
  bolvind::LineFramer framer(bolvind::kMaxUnauthenticatedLine);
  gate->secret = kFuzzSecret;
  gate->on_authenticated = [&framer] { framer.SetMaxLine(bolvind::kMaxTCPLine); };
  gate->go = [](std::function<void()> task) { task(); };  // on the reading task: deterministic
  // Raw pointers: the gate lives to the end of this function, and a
  // shared one held by its own handler would never be freed.
  bolvind::Gate* g = gate.get();
  gate->inner = [g](const core::Context& ctx, const std::shared_ptr<bolvind::jsonrpc2::Connection>& conn,
                       const bolvind::jsonrpc2::Request& req) {
    if (!g->authenticated) abort();  // served past the gate
    if (req.Notif) return;
    try {
      if (req.Method == "Fail") {
        conn->ReplyWithError(ctx, req, {-32603, "no", std::nullopt});
      } else {
        conn->Reply(ctx, req, req.Params ? *req.Params : Value());
      }
    } catch (const core::Error&) {
      // The peer may have gone; the next request is read all the same.
    }
  };
  stream->authenticated_now = [g] { return g->authenticated; };
  bolvind::jsonrpc2::Connection::Options options;
  options.RefuseBatch = [gate] { return gate->RefuseBatch(); };
  auto conn = bolvind::jsonrpc2::Connection::New(
      core::Background(), stream,
      [gate](const core::Context& c, const std::shared_ptr<bolvind::jsonrpc2::Connection>& cn,
             const bolvind::jsonrpc2::Request& r) { gate->Handle(c, cn, r); },
      std::move(options));
  while (!input.empty()) {
    std::string_view read = input.substr(0, step);
    input.remove_prefix(read.size());
    auto status = framer.Feed(read, [&](std::string_view line) {
      conn->ReceiveText(line);
      return !conn->DisconnectNotify().IsClosed();
    });
    if (status != bolvind::LineFramer::Status::kMore) break;
  }
  conn->Disconnect(std::nullopt);
  return 0;
}
