// Multicast DNS service discovery (RFC 6762 / RFC 6763) on the local link:
// a registrar that announces and answers for one service instance, and a
// browser that finds the instances of a service type.
//
// Both use IPv4 (224.0.0.251) and IPv6 (ff02::fb) port 5353 on every
// interface that is up, multicast-capable and not loopback, as found when
// they start.
//
//   auto server = mdns::Register({.Instance = id, .Service = "_vestoria._tcp",
//                                 .Domain = "local.", .Port = 3987, .Text = {"version=0.1.0"}});
//   mdns::Browse(ctx, "_vestoria._tcp", ".local", [](const mdns::ServiceEntry& e) { ... });
//   server->Shutdown();  // goodbye packets: the records' lifetime drops to 0
//
// Thread safety: Server is thread-safe; Browse may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"

namespace p2p::mdns {

// One service instance. Service and Domain are written without leading or
// trailing dots in what the browser delivers ("_vestoria._tcp", "local").
struct ServiceEntry {
  std::string Instance{};  // "QmPeer..." (one DNS label, up to 63 bytes)
  std::string Service{};   // "_vestoria._tcp"
  std::string Domain{};    // "local." or ".local" or "local"
  std::string HostName{};  // target of the SRV record ("QmPeer....local.")
  uint16_t Port = 0;
  std::vector<std::string> Text{};      // TXT strings ("version=0.1.0")
  std::vector<std::string> AddrIPv4{};  // dotted texts
  std::vector<std::string> AddrIPv6{};  // RFC 5952 texts, link-local without zone
};

class Server {
 public:
  virtual ~Server() = default;
  // Sends goodbye packets for every record on every interface, stops
  // answering and waits for the registrar's thread. Idempotent.
  virtual void Shutdown() = 0;
};

// Announces `entry` (Instance, Service, Domain, Port, Text; HostName and
// the addresses are filled from the machine when empty) and answers
// queries for it until Shutdown. Throws core::Error when the names do not
// form valid DNS names or when no interface could be joined ("mdns: no
// multicast interface").
std::unique_ptr<Server> Register(const ServiceEntry& entry);

// Starts browsing for instances of `service` in `domain`: queries go out
// at once and then at growing intervals, and `found` is called on the
// browser's thread for each instance whose SRV, TXT and address records
// have arrived (again after its records change). Stops when `ctx` ends;
// `found` is not called after that. Throws core::Error when no interface
// could be joined or the names are invalid.
void Browse(const core::Context& ctx, const std::string& service, const std::string& domain,
            std::function<void(const ServiceEntry& entry)> found);

}  // namespace p2p::mdns
