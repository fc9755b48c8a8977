// What build-file streaming needs of the daemon: the command context and the
// database pool. The streaming operations land with the peer-to-peer node.
//
// Thread safety: immutable after construction; both members are shared by
// every request.
#pragma once

namespace database {
class Pool;
}  // namespace database
namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace shardstreamer {

struct RuruvudWrapper {
  ruruvud::Context* Ruruvud = nullptr;  // lives for the process
  database::Pool* DBPool = nullptr;     // owned by the daemon command
};

}  // namespace shardstreamer
