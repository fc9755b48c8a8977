// Test driver: one peer node over a database of its own, driven by
// commands on standard input, answering with one JSON line each:
//
//   p2pnode --api http://10.0.0.1:8080 --key K --user 1 --db /tmp/a.db
//           --port 3987 --cache /tmp/a-cache [--cave 42:/games/a] [--redundancy 2]
//           [--n-transfers N] [--grace S] [--conn-timeout S]
//
// Commands: enable, disable, transfers on|off, myid, ping, can-copy B,
// copy B DEST, open G B F (prints the file's size and SHA-256),
// bare-state ID ADDR B (asks peer ID at ADDR for build B's state from a
// host of its own that never did the handshake), quit.
// Answers: {"cmd":"...","ok":true,"result":...} or {"cmd":"...","ok":false,
// "error":"..."}; the node's messages: {"level":"...","message":"..."}.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/file.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "bufpool/bufpool.h"
#include "p2p/host/host.h"
#include "p2p/impl/impl.h"
#include "p2p/impl/messages.h"
#include "p2p/impl/node.h"
#include "p2p/p2p.h"
#include "ruruvud/context.h"
#include "webrig/timeout/client.h"

namespace {

// Held for a whole line, so an answer from the command loop and a message from the node cannot mix
// within one line, even if the node reports from another thread.
std::mutex out_mu;

// Builds a JSON string literal, quotes included. The bytes are taken as unsigned so that UTF-8
// bytes from 0x80 up pass through unchanged; as signed chars they could be negative and fall into
// the control character branch.
std::string Quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

void Emit(const std::string& line) {
  std::lock_guard g(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is normally block buffered; without the flush a test waiting for this answer
  // would hang.
  std::fflush(stdout);
}

// Returns the word after the first match. The loop stops one short of the end, so a name given
// last without a value yields def.
std::string Flag(std::vector<std::string>& args, const std::string& name, const std::string& def = "") {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == name) return args[i + 1];
  return def;
}

// Like Flag, but collects the value of each occurrence, in command line order.
std::vector<std::string> Flags(std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == name) out.push_back(args[i + 1]);
  return out;
}

// Hashes from the file's current position until Read returns 0. The size is the sum of bytes
// actually read, not a length the file reports.
std::string Sha256Of(core::io::File& f, int64_t* size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<std::byte> buf(1 << 16);
  *size = 0;
  while (size_t n = f.Read(buf)) {
    EVP_DigestUpdate(md, buf.data(), n);
    *size += int64_t(n);
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < len; i++) {
    // Two digits and a terminator; the zero padding keeps 0x0a as "0a", so the digest is 64
    // characters long.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ruruvud::Context rctx;
  rctx.HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 30);
  rctx.SetAddress(Flag(args, "--api", "http://127.0.0.1:1"));
  std::unique_ptr<database::Pool> pool = database::Pool::Open(Flag(args, "--db", "p2pnode.db"));
  {
    database::Conn conn = pool->Take();
    database::Prepare(conn.Orvane());
    if (std::string key = Flag(args, "--key"); !key.empty()) {
      models::Profile profile;
      profile.ID = 1;
      profile.APIKey = key;
      profile.UserID = std::stoll(Flag(args, "--user", "1"));
      models::Save(conn, &profile);
    }
    int n = 0;
    // Each cave gets an install location of its own. With 42:/games/a as the first, loc0 has the
    // path /games, and cave0 has build 42 and the folder a.
    for (const std::string& spec : Flags(args, "--cave")) {
      size_t colon = spec.find(':');
      std::string dir = spec.substr(colon + 1);
      size_t slash = dir.find_last_of('/');
      models::InstallLocation loc;
      loc.ID = "loc" + std::to_string(n);
      loc.Path = dir.substr(0, slash);
      models::Save(conn, &loc);
      models::Cave cave;
      // The counter moves on only here, after loc.ID has used it, so a cave and its location share
      // a number.
      cave.ID = "cave" + std::to_string(n++);
      cave.BuildID = std::stoll(spec.substr(0, colon));
      cave.InstallLocationID = loc.ID;
      cave.InstallFolderName = dir.substr(slash + 1);
      models::Save(conn, &cave);
    }
  }
  p2p::impl::Config config;
  config.Port = Flag(args, "--port", "3987");
  config.Directory = Flag(args, "--cache", "./shard_cache");
  config.Redundancy = std::stoll(Flag(args, "--redundancy", "0"));
  config.NWorkers = std::stoll(Flag(args, "--n-transfers", "0"));
  config.GracePeriod = std::stoll(Flag(args, "--grace", "0"));
  config.ConnTimeout = std::stoll(Flag(args, "--conn-timeout", "0"));
  quarn::state::Consumer consumer;
  consumer.OnMessage = [](std::string_view level, std::string_view message) {
    Emit("{\"level\":" + Quote(level) + ",\"message\":" + Quote(message) + "}");
  };
  // The node is given plain pointers to rctx and the pool, so both must outlive it; they are
  // declared earlier in main for that.
  auto node = p2p::impl::NewNode({&rctx, pool.get()}, consumer, config);
  core::Context ctx = core::Background();

  std::string line;
  // Commands run one at a time, and end of input leaves the loop just as quit does.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    std::string result = "null";
    try {
      if (cmd == "enable") {
        node->Enable();
      } else if (cmd == "disable") {
        node->Disable();
      } else if (cmd == "transfers") {
        std::string on;
        in >> on;
        // Any word other than "on", or none, turns transfers off.
        if (on == "on")
          node->EnableTransfers();
        else
          node->DisableTransfers();
      } else if (cmd == "myid") {
        result = Quote(node->MyID());
      } else if (cmd == "ping") {
        result = "[";
        for (const p2p::PeerInfo& p : node->PingPeers(ctx)) {
          // The opening bracket is already there, so a size above 1 means a peer came before.
          if (result.size() > 1) result += ",";
          std::string addrs;
          for (const std::string& a : p.Addrs) addrs += (addrs.empty() ? "" : ",") + Quote(a);
          result += "{\"id\":" + Quote(p.ID) + ",\"addrs\":[" + addrs + "],\"latency\":" + std::to_string(p.Latency) + "}";
        }
        result += "]";
      } else if (cmd == "can-copy") {
        // If the argument is missing, the extraction leaves the variable untouched, so this zero
        // is what gets passed.
        int64_t build = 0;
        in >> build;
        node->CanCopyBuild(ctx, build);
      } else if (cmd == "copy") {
        int64_t build = 0;
        // Extraction stops at whitespace, so DEST has to be a path without spaces.
        std::string dest;
        in >> build >> dest;
        node->CopyBuild(ctx, {}, build, dest);
      } else if (cmd == "open") {
        int64_t game = 0, build = 0, file = 0;
        in >> game >> build >> file;
        auto f = node->Open(ctx, game, build, file);
        int64_t size = 0;
        std::string sum = Sha256Of(*f, &size);
        f->Close();
        result = "{\"size\":" + std::to_string(size) + ",\"sha256\":" + Quote(sum) + "}";
      } else if (cmd == "bare-state") {
        std::string id, addr;
        int64_t build = 0;
        in >> id >> addr >> build;
        auto bare = p2p::host::New({});
        // Closes the temporary host on both normal exit and a throw. Being declared after bare, it
        // runs before the host is destroyed, and after the later stream and buffers are gone.
        struct CloseHost {
          p2p::host::Host& h;
          ~CloseHost() { h.Close(); }
        } close_host{*bare};
        auto peer = p2p::host::PeerID::Decode(id);
        bare->Connect(ctx, peer, {addr});
        auto s = bare->NewStream(ctx, peer, p2p::impl::kBuildState);
        auto rw = bufpool::GetReadWriter(*s);
        p2p::impl::Write(rw->Writer(), p2p::impl::BuildStateReq{build});
        auto resp = p2p::impl::Expect<p2p::impl::BuildStateResp>(p2p::impl::ReadAny(*rw));
        result = std::to_string(resp.State);
      } else {
        throw core::Errorf("unknown command {}", cmd);
      }
      // The result is inserted as is, so each branch must leave valid JSON in it.
      Emit("{\"cmd\":" + Quote(cmd) + ",\"ok\":true,\"result\":" + result + "}");
    } catch (const core::Error& e) {
      // A partly built result is dropped here, and the loop goes on to the next command.
      Emit("{\"cmd\":" + Quote(cmd) + ",\"ok\":false,\"error\":" + Quote(e.Message()) + "}");
    }
  }
  node->Disable();
  std::fflush(stdout);
  // Skips destructors, exit handlers and stdio's own flushing, hence the explicit flush before it.
  std::_Exit(0);
}
