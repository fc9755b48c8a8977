// Records of the meta, version, network, system and test methods.
//
// Names follow the wire names: "Meta.Authenticate" has the params record
// MetaAuthenticateParams and the result record MetaAuthenticateResult.
// Records without members travel as {} and accept any members.
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <string>

#include "core/record/record.h"

namespace bolvind {

// Params of the notification "MetaFlowEstablished".
struct MetaFlowEstablishedNotification {
  int64_t PID = 0;  // "pid": the daemon's process id
};
VESTORIA_RECORD_DECL(MetaFlowEstablishedNotification);

struct MetaAuthenticateParams {
  std::string Secret;  // "secret": masked in logs
};
VESTORIA_RECORD_DECL(MetaAuthenticateParams);

struct MetaAuthenticateResult {
  bool OK = false;  // "ok"
};
VESTORIA_RECORD_DECL(MetaAuthenticateResult);

struct MetaFlowParams {};
VESTORIA_RECORD_DECL(MetaFlowParams);
struct MetaFlowResult {};
VESTORIA_RECORD_DECL(MetaFlowResult);

struct MetaShutdownParams {};
VESTORIA_RECORD_DECL(MetaShutdownParams);
struct MetaShutdownResult {};
VESTORIA_RECORD_DECL(MetaShutdownResult);

struct VersionGetParams {};
VESTORIA_RECORD_DECL(VersionGetParams);

struct VersionGetResult {
  std::string Version;        // "version"
  std::string VersionString;  // "versionString": version, build date and commit
};
VESTORIA_RECORD_DECL(VersionGetResult);

struct NetworkSetSimulateOfflineParams {
  bool Enabled = false;  // "enabled"
};
VESTORIA_RECORD_DECL(NetworkSetSimulateOfflineParams);
struct NetworkSetSimulateOfflineResult {};
VESTORIA_RECORD_DECL(NetworkSetSimulateOfflineResult);

struct NetworkSetBandwidthThrottleParams {
  bool Enabled = false;  // "enabled"
  int64_t Rate = 0;      // "rate": kilobits per second, read only when enabled
};
VESTORIA_RECORD_DECL(NetworkSetBandwidthThrottleParams);
struct NetworkSetBandwidthThrottleResult {};
VESTORIA_RECORD_DECL(NetworkSetBandwidthThrottleResult);

struct SystemStatFSParams {
  std::string Path;  // "path": required
};
VESTORIA_RECORD_DECL(SystemStatFSParams);

struct SystemStatFSResult {
  int64_t FreeSize = 0;   // "freeSize": available blocks x block size
  int64_t TotalSize = 0;  // "totalSize": total blocks x block size
};
VESTORIA_RECORD_DECL(SystemStatFSResult);

struct TestDoubleTwiceParams {
  int64_t Number = 0;  // "number": required
};
VESTORIA_RECORD_DECL(TestDoubleTwiceParams);

struct TestDoubleTwiceResult {
  int64_t Number = 0;  // "number"
};
VESTORIA_RECORD_DECL(TestDoubleTwiceResult);

// Daemon to client.
struct TestDoubleParams {
  int64_t Number = 0;  // "number": required
};
VESTORIA_RECORD_DECL(TestDoubleParams);

struct TestDoubleResult {
  int64_t Number = 0;  // "number"
};
VESTORIA_RECORD_DECL(TestDoubleResult);

}  // namespace bolvind
