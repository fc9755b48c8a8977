/*
 * Announces one service instance over multicast DNS and finds the instances others announce.
 * Register and Browse each encode their names first, so a bad name throws before a socket opens,
 * then open their own Sockets and start one thread that alternates timed sends with Receive. The
 * registrar's thread rebuilds its records for the interface a query came in on and sends back the
 * matching ones. The browser's thread feeds the records of each parsed response to Cache and hands
 * out what Ready returns. To end either thread a stop flag is set first, then Wake interrupts its
 * poll.
 */
#include "p2p/mdns/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.h"
#include "p2p/mdns/message.h"

namespace p2p::mdns {
namespace {

constexpr uint16_t kPort = 5353;
constexpr const char* kGroup4 = "224.0.0.251";
constexpr const char* kGroup6 = "ff02::fb";
// RFC 6762 10: records naming a host 120 s, the others 75 minutes.
constexpr uint32_t kHostTTL = 120;
constexpr uint32_t kOtherTTL = 4500;

using Clock = std::chrono::steady_clock;

// A snapshot taken when Interfaces ran. Sockets does not refresh it, so addresses the machine
// gains later do not enter the records.
struct Interface {
  unsigned index = 0;
  std::vector<std::string> v4;  // dotted
  std::vector<std::string> v6;  // text, link-local included
};

// Up, multicast-capable, non-loopback interfaces with their addresses.
std::vector<Interface> Interfaces() {
  // getifaddrs lists an interface once per address; the map folds those entries into one Interface
  // per index.
  std::map<unsigned, Interface> by_index;
  ifaddrs* list = nullptr;
  // An empty result leaves Open with nothing to join, so the caller sees its "no multicast
  // interface" error.
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    unsigned index = if_nametoindex(i->ifa_name);
    // Index 0 means the name no longer resolves, for example because the interface went away after
    // the list was taken.
    if (index == 0) continue;
    Interface& f = by_index[index];
    f.index = index;
    // An entry may carry no address. The interface then stays with empty lists, and Open skips it
    // for both families.
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      f.v4.push_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      // Only the address bytes are converted, not the scope id, so link-local texts come out
      // without a zone.
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      f.v6.push_back(text);
    }
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, f] : by_index) out.push_back(std::move(f));
  return out;
}

// Owns one descriptor and closes it on destruction; -1 means none. Declaring the moves suppresses
// copying, so two owners cannot close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swaps instead of closing: the old descriptor leaves with `o` and is closed when `o` is
  // destroyed. In `v4 = Fd(fd)` that is the temporary, at the end of the statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The two multicast sockets on port 5353, joined on every interface that
// has an address of their family, and the wake-up descriptor of the thread.
struct Sockets {
  Fd v4, v6, wake;
  std::vector<Interface> ifaces;
  std::vector<unsigned> joined4, joined6;

  // The two families are set up independently: if one fails, its joined list stays empty and the
  // other carries on. Only when neither joined an interface, or the eventfd fails, does this
  // throw.
  void Open() {
    ifaces = Interfaces();
    int one = 1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // Ownership passes here, so a throw further down still closes the socket; the plain `fd`
      // remains usable below.
      v4 = Fd(fd);
      // Port 5353 is shared with other mDNS programs on the host and with a second Sockets in this
      // process, as when it both registers and browses. Both options must be set before bind.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // Asks the kernel to attach the arrival interface to each packet; Receive reads it into
      // `index`.
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      // Lets listeners on this same host hear what is sent here. Our own packets come back too,
      // and the threads drop them by the response bit.
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
      int ttl = 255;
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPort);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        for (const auto& f : ifaces) {
          if (f.v4.empty()) continue;
          ip_mreqn mreq{};
          inet_pton(AF_INET, kGroup4, &mreq.imr_multiaddr);
          mreq.imr_ifindex = int(f.index);
          // Only successful joins are recorded, and SendAll sends on exactly these interfaces.
          if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) joined4.push_back(f.index);
        }
      }
    }
    fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      v6 = Fd(fd);
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      // Must precede bind: a wildcard IPv6 socket would otherwise cover IPv4 traffic too, which
      // belongs to the other socket.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
      int hops = 255;
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(kPort);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        for (const auto& f : ifaces) {
          if (f.v6.empty()) continue;
          ipv6_mreq mreq{};
          inet_pton(AF_INET6, kGroup6, &mreq.ipv6mr_multiaddr);
          mreq.ipv6mr_interface = f.index;
          if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0) joined6.push_back(f.index);
        }
      }
    }
    if (joined4.empty() && joined6.empty()) throw core::New("mdns: no multicast interface");
    wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throw core::ErrnoError("mdns: eventfd", "");
  }

  // Returns null for an unknown index, including the 0 that Receive leaves when a packet names no
  // interface. The pointer goes into `ifaces` and lives as long as that vector is unchanged.
  const Interface* Find(unsigned index) const {
    for (const auto& f : ifaces) {
      if (f.index == index) return &f;
    }
    return nullptr;
  }

  // Sends to the group on one interface.
  void SendGroup(bool v6, unsigned index, const std::vector<std::byte>& packet) const {
    // The outgoing interface is a setting of the socket, changed before each send, so sends must
    // come from one thread at a time. Send results are ignored: a failure counts as a lost packet.
    if (v6) {
      setsockopt(v6_fd(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kPort);
      // The group is link-local, so the address alone does not say which link is meant.
      to.sin6_scope_id = index;
      inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
      sendto(v6_fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      ip_mreqn mreq{};
      mreq.imr_ifindex = int(index);
      setsockopt(v4.get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      inet_pton(AF_INET, kGroup4, &to.sin_addr);
      sendto(v4.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // Calls `packet_for` once per family and interface, so each packet can carry that interface's
  // own addresses. An interface joined on both families gets two packets.
  void SendAll(const std::function<std::vector<std::byte>(const Interface&)>& packet_for) const {
    for (unsigned index : joined4) {
      if (const Interface* f = Find(index)) SendGroup(false, index, packet_for(*f));
    }
    for (unsigned index : joined6) {
      if (const Interface* f = Find(index)) SendGroup(true, index, packet_for(*f));
    }
  }

  int v6_fd() const { return v6.get(); }

  // One received datagram. The sender's address is kept in raw form so that SendTo can reply to
  // it.
  struct Packet {
    std::vector<std::byte> data;
    bool v6 = false;
    unsigned index = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    uint16_t from_port = 0;
  };

  // Waits up to `timeout` for a packet; false on wake-up or time-out.
  bool Receive(std::chrono::milliseconds timeout, Packet& out) const {
    // A family whose socket did not open has descriptor -1, which poll ignores, so the array keeps
    // its fixed layout.
    pollfd fds[3] = {{wake.get(), POLLIN, 0}, {v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
    // poll takes a negative time-out as "wait for ever", hence the clamp to 0.
    int n = poll(fds, 3, int(std::max<int64_t>(0, timeout.count())));
    // The wake-up is checked before the sockets, so a stop wins over waiting packets. The eventfd
    // is never read, so once woken, every later call returns false as well.
    if (n <= 0 || (fds[0].revents & POLLIN) != 0) return false;
    // When both are readable the IPv4 packet is taken and the IPv6 one waits for the next call.
    int fd = (fds[1].revents & POLLIN) != 0 ? v4.get() : v6.get();
    out.v6 = fd == v6.get();
    // Callers reuse `out`: after a 120-byte packet the vector is 120 long and must grow back
    // before the next read.
    out.data.resize(9000);
    char control[256];
    iovec iov{out.data.data(), out.data.size()};
    msghdr msg{};
    msg.msg_name = &out.from;
    msg.msg_namelen = sizeof out.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // poll can report a packet that is gone by the time it is read, and a blocking read would then
    // hang the thread. Failure returns true with empty data, which both callers skip.
    ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0) {
      out.data.clear();
      return true;
    }
    out.data.resize(size_t(got));
    out.from_len = msg.msg_namelen;
    // Cleared because `out` is reused; otherwise a packet without interface information would
    // inherit the previous one's index.
    out.index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because the control buffer is not guaranteed to be aligned for the struct.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        out.index = unsigned(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        out.index = info.ipi6_ifindex;
      }
    }
    out.from_port = out.v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&out.from)->sin6_port)
                           : ntohs(reinterpret_cast<sockaddr_in*>(&out.from)->sin_port);
    return true;
  }

  // Replies from the socket that received the packet, so the family matches and the source port is
  // 5353.
  void SendTo(const Packet& to, const std::vector<std::byte>& packet) const {
    sendto(to.v6 ? v6.get() : v4.get(), packet.data(), packet.size(), 0,
           reinterpret_cast<const sockaddr*>(&to.from), to.from_len);
  }

  void Wake() const {
    // An eventfd takes exactly 8 bytes and adds them to its counter; a non-zero counter makes it
    // readable.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake.get(), &one, sizeof one);
  }
};

// Strips leading dots and ensures a trailing one: ".local", "local" and "local." all become
// "local.", and an empty name becomes ".".
std::string Dotted(std::string_view name) {
  std::string s(name);
  while (!s.empty() && s.front() == '.') s.erase(0, 1);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// The form without outer dots: ".local" becomes "local". Dotted never returns an empty string, so
// there is a character to pop.
std::string Bare(std::string_view name) {
  std::string s = Dotted(name);
  s.pop_back();
  return s;
}

// Turns address text into 4 or 16 bytes in network order. Text that does not parse gives an empty
// string, and Packet then leaves the record out.
std::string AddressBytes(int family, const std::string& text) {
  unsigned char raw[16];
  if (inet_pton(family, text.c_str(), raw) != 1) return {};
  return std::string(reinterpret_cast<const char*>(raw), family == AF_INET ? 4 : 16);
}

// The names and the entry are fixed in the constructor and only read afterwards, so the thread
// builds records without a lock.
class Registrar final : public Server {
 public:
  explicit Registrar(const ServiceEntry& e) {
    // With Service "_vestoria._tcp", Domain ".local" and Instance "QmA" this gives
    // "_vestoria._tcp.local.", then "QmA._vestoria._tcp.local." and the host "QmA.local.".
    service_ = Dotted(e.Service + "." + Dotted(e.Domain));
    instance_ = Dotted(e.Instance + "." + service_);
    host_ = e.HostName.empty() ? Dotted(e.Instance + "." + Dotted(e.Domain)) : Dotted(e.HostName);
    entry_ = e;
    // Every name must be writable before anything is announced.
    Encode(Packet(nullptr, 1));
    sockets_.Open();
    // Started last, because Run reads the names, the entry and the open sockets.
    thread_ = std::thread([this] { Run(); });
  }

  ~Registrar() override { Shutdown(); }

  void Shutdown() override {
    // Held to the end, so a second caller waits until the goodbye is out and then finds the thread
    // no longer joinable.
    std::lock_guard lock(shutdown_mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    sockets_.Wake();
    // The join must come before the goodbye: a running thread could still answer with full
    // lifetimes afterwards, and both would be switching the interface of the same sockets.
    thread_.join();
    // Goodbye: the same records with a lifetime of 0 (RFC 6762 10.1).
    sockets_.SendAll([&](const Interface& f) { return Encode(Packet(&f, 0)); });
  }

 private:
  // Our records for one interface (its addresses); ttl_scale 0 for goodbye.
  Message Packet(const Interface* f, uint32_t ttl_scale) const {
    Message m;
    m.Flags = kFlagResponse;
    auto rec = [&](std::string name, uint16_t type, uint32_t ttl, bool unique) {
      Record r;
      r.Name = std::move(name);
      r.Type = type;
      // SRV, TXT and address records belong to this host alone, so the flush bit tells listeners
      // to replace what they hold. PTR records are shared with other hosts offering the same
      // service.
      r.Class = uint16_t(kClassIN | (unique ? kCacheFlush : 0));
      r.TTL = ttl * ttl_scale;
      return r;
    };
    Record ptr = rec(service_, kPTR, kOtherTTL, false);
    ptr.Target = instance_;
    // Answers the question which service types exist: it points at the type, not at the instance.
    Record meta = rec("_services._dns-sd._udp." + Dotted(entry_.Domain), kPTR, kOtherTTL, false);
    meta.Target = service_;
    Record srv = rec(instance_, kSRV, kHostTTL, true);
    srv.Port = entry_.Port;
    srv.Target = host_;
    Record txt = rec(instance_, kTXT, kOtherTTL, true);
    txt.Text = entry_.Text;
    m.Answers = {ptr, srv, txt, meta};
    std::vector<std::string> v4 = entry_.AddrIPv4, v6 = entry_.AddrIPv6;
    // Machine addresses are used only if the entry names none in either family: with just AddrIPv4
    // given, no AAAA record is made.
    if (f != nullptr && v4.empty() && v6.empty()) v4 = f->v4, v6 = f->v6;
    for (const auto& a : v4) {
      Record r = rec(host_, kA, kHostTTL, true);
      r.Data = AddressBytes(AF_INET, a);
      if (!r.Data.empty()) m.Answers.push_back(r);
    }
    for (const auto& a : v6) {
      Record r = rec(host_, kAAAA, kHostTTL, true);
      r.Data = AddressBytes(AF_INET6, a);
      if (!r.Data.empty()) m.Answers.push_back(r);
    }
    return m;
  }

  // The records that answer `q`, and the additional ones that help the
  // asker (RFC 6763 12).
  void Answer(const Question& q, const Message& all, Message& reply) const {
    bool any = q.Type == kANY;
    bool matched = false;
    for (const auto& r : all.Answers) {
      if (SameName(r.Name, q.Name) && (any || r.Type == q.Type)) {
        reply.Answers.push_back(r);
        matched = true;
      }
    }
    // Extra records go out only alongside an answer to this question.
    if (!matched) return;
    for (const auto& r : all.Answers) {
      // A PTR question for the service brings SRV, TXT and addresses; an SRV question for the
      // instance brings just the addresses.
      bool helps = (SameName(q.Name, service_) && SameName(r.Name, instance_)) || SameName(r.Name, host_);
      if (!helps) continue;
      bool dup = false;
      // Data is compared too, so two A records of one host both stay while a repeat is dropped.
      for (const auto& a : reply.Answers) dup = dup || (a.Type == r.Type && a.Name == r.Name && a.Data == r.Data);
      for (const auto& a : reply.Additionals) dup = dup || (a.Type == r.Type && a.Name == r.Name && a.Data == r.Data);
      if (!dup) reply.Additionals.push_back(r);
    }
  }

  void Run() {
    // Announce twice, a second apart (RFC 6762 8.3); then answer.
    auto next_announce = Clock::now();
    int announced = 0;
    Sockets::Packet p;
    while (!stop_) {
      auto now = Clock::now();
      if (announced < 2 && now >= next_announce) {
        sockets_.SendAll([&](const Interface& f) { return Encode(Packet(&f, 1)); });
        ++announced;
        next_announce = now + std::chrono::seconds(1);
      }
      // After the first announcement this waits at most 1 s, so queries are answered between the
      // two. Later the 1000 ms is only an upper bound; Wake ends the wait sooner.
      auto wait = announced < 2 ? std::chrono::duration_cast<std::chrono::milliseconds>(next_announce - now)
                                : std::chrono::milliseconds(1000);
      if (!sockets_.Receive(wait, p) || p.data.empty()) continue;
      Message query;
      try {
        query = Parse(p.data);
      } catch (const core::Error&) {
        continue;  // not ours to fix
      }
      // The top flag bit marks a response, which includes our own looped-back announcements.
      if ((query.Flags & 0x8000) != 0 || query.Questions.empty()) continue;
      // Answers carry the addresses of the link the query came in on. With no known interface `f`
      // is null and only addresses given in the entry are sent.
      const Interface* f = sockets_.Find(p.index);
      Message all = Packet(f, 1);
      Message reply;
      reply.Flags = kFlagResponse;
      for (const auto& q : query.Questions) Answer(q, all, reply);
      if (reply.Answers.empty()) continue;
      bool legacy = p.from_port != kPort;
      // One question without the unicast bit is enough to send the whole reply to the group.
      bool unicast = legacy || std::all_of(query.Questions.begin(), query.Questions.end(),
                                           [](const Question& q) { return (q.Class & kUnicastResponse) != 0; });
      if (legacy) {
        // RFC 6762 6.7: a one-shot resolver gets its id and questions back.
        reply.ID = query.ID;
        reply.Questions = query.Questions;
        for (auto& q : reply.Questions) q.Class &= uint16_t(~kUnicastResponse);
      }
      std::vector<std::byte> packet;
      try {
        // Echoed question names can fail here: a received label may contain dots, which the writer
        // takes as separators. Only this reply is lost.
        packet = Encode(reply);
      } catch (const core::Error&) {
        continue;
      }
      // Without an interface index there is no link to multicast on, so the reply goes straight to
      // the asker.
      if (unicast || p.index == 0) {
        sockets_.SendTo(p, packet);
      } else {
        sockets_.SendGroup(p.v6, p.index, packet);
      }
    }
  }

  ServiceEntry entry_;
  std::string service_, instance_, host_;
  Sockets sockets_;
  std::atomic<bool> stop_{false};
  std::mutex shutdown_mu_;
  std::thread thread_;
};

// What the browser has heard, by name.
struct Cache {
  std::set<std::string> instances;  // lower-case dotted names
  struct Srv {
    std::string target;
    uint16_t port = 0;
  };
  // Both maps are keyed by the record's own name, whatever service it belongs to, so SRV and TXT
  // may arrive before the PTR that makes the instance known.
  std::map<std::string, Srv> srv;
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::set<std::string>> v4, v6;  // by host name
  std::map<std::string, std::string> delivered;        // instance -> fingerprint

  // Folds ASCII case only, as SameName does, so map lookups and name comparison agree.
  static std::string Key(std::string_view name) {
    std::string s = Dotted(name);
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
  }

  void Add(const Record& r, const std::string& service) {
    std::string key = Key(r.Name);
    bool gone = r.TTL == 0;
    switch (r.Type) {
      case kPTR:
        // Pointers for other names, such as the service type listing, do not name instances of
        // this service.
        if (!SameName(r.Name, service)) return;
        if (gone) {
          instances.erase(Key(r.Target));
          // Forgetting the fingerprint lets an instance that returns with identical records be
          // reported again.
          delivered.erase(Key(r.Target));
        } else {
          instances.insert(Key(r.Target));
        }
        return;
      case kSRV:
        if (gone) {
          srv.erase(key);
        } else {
          srv[key] = {Key(r.Target), r.Port};
        }
        return;
      case kTXT:
        if (!gone) txt[key] = r.Text;
        return;
      case kA:
      case kAAAA: {
        char text[INET6_ADDRSTRLEN];
        // Parse has already refused address records that are not exactly 4 or 16 bytes, so the
        // read stays within Data.
        inet_ntop(r.Type == kA ? AF_INET : AF_INET6, r.Data.data(), text, sizeof text);
        auto& set = (r.Type == kA ? v4 : v6)[key];
        if (gone) {
          set.erase(text);
        } else {
          set.insert(text);
        }
        return;
      }
      default: return;
    }
  }

  // Instances complete enough to report and not yet reported as they are.
  std::vector<ServiceEntry> Ready(const std::string& full, const std::string& service, const std::string& domain) {
    std::vector<ServiceEntry> out;
    for (const auto& inst : instances) {
      auto s = srv.find(inst);
      if (s == srv.end()) continue;
      ServiceEntry e;
      std::string suffix = "." + Key(full);
      // Keeps the subtraction below from wrapping. With suffix "._vestoria._tcp.local.", the name
      // "qma._vestoria._tcp.local." yields "qma"; Browse restores the case.
      if (inst.size() <= suffix.size()) continue;
      e.Instance = inst.substr(0, inst.size() - suffix.size());
      e.Service = Bare(service);
      e.Domain = Bare(domain);
      e.HostName = s->second.target;
      e.Port = s->second.port;
      // TXT is not waited for: without it Text is empty, and its later arrival changes the
      // fingerprint, so the entry is delivered again.
      if (auto t = txt.find(inst); t != txt.end()) e.Text = t->second;
      if (auto a = v4.find(s->second.target); a != v4.end()) e.AddrIPv4.assign(a->second.begin(), a->second.end());
      if (auto a = v6.find(s->second.target); a != v6.end()) e.AddrIPv6.assign(a->second.begin(), a->second.end());
      if (e.AddrIPv4.empty() && e.AddrIPv6.empty()) continue;
      // The addresses come from ordered sets, so the same records give the same string in whatever
      // order they arrived.
      std::string print = e.HostName + "|" + std::to_string(e.Port);
      for (const auto& x : e.Text) print += "|t" + x;
      for (const auto& x : e.AddrIPv4) print += "|4" + x;
      for (const auto& x : e.AddrIPv6) print += "|6" + x;
      if (delivered[inst] == print) continue;
      delivered[inst] = print;
      out.push_back(std::move(e));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Server> Register(const ServiceEntry& entry) { return std::make_unique<Registrar>(entry); }

void Browse(const core::Context& ctx, const std::string& service, const std::string& domain,
            std::function<void(const ServiceEntry& entry)> found) {
  std::string full = Dotted(Bare(service) + "." + Dotted(domain));
  {
    Message probe;
    probe.Questions.push_back({full, kPTR, kClassIN});
    Encode(probe);  // throws for names that cannot be written
  }
  auto sockets = std::make_shared<Sockets>();
  // Opened on the caller's thread so that its exceptions reach the caller of Browse.
  sockets->Open();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<core::AfterFuncHandle>(core::AfterFunc(ctx, [sockets, done] {
    done->store(true);
    sockets->Wake();
  }));
  // Detached, so Browse returns at once and nobody joins the thread. Whatever `found` refers to
  // must stay alive until the browser has stopped.
  std::thread([ctx, sockets, done, stop, full, service, domain, found = std::move(found)] {
    Cache cache;
    std::map<std::string, std::string> names;  // lower-case instance -> as announced
    Message query;
    query.Questions.push_back({full, kPTR, kClassIN});
    auto packet = Encode(query);
    // Continuous querying (RFC 6762 5.2): 1 s, then doubling up to an hour.
    auto interval = std::chrono::seconds(1);
    auto next_query = Clock::now();
    Sockets::Packet p;
    while (!done->load()) {
      auto now = Clock::now();
      if (now >= next_query) {
        sockets->SendAll([&](const Interface&) { return packet; });
        // Queries fall at 0, 1, 3, 7 and 15 s and so on; after a gap of 2048 s the next is capped
        // at 3600.
        next_query = now + interval;
        interval = std::min<std::chrono::seconds>(interval * 2, std::chrono::seconds(3600));
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_query - now);
      if (!sockets->Receive(wait, p) || p.data.empty()) continue;
      Message m;
      try {
        m = Parse(p.data);
      } catch (const core::Error&) {
        continue;
      }
      if ((m.Flags & 0x8000) == 0) continue;
      // The additional section often brings the SRV, TXT and address records next to the PTR
      // answer, so one packet can complete an instance.
      for (const auto* sec : {&m.Answers, &m.Authorities, &m.Additionals}) {
        for (const auto& r : *sec) {
          if (r.Type == kPTR && SameName(r.Name, full) && r.TTL != 0) {
            // Instance names keep the case the registrar gave them (a
            // peer id is case-sensitive base58).
            std::string t = Dotted(r.Target);
            // "QmA._vestoria._tcp.local." has 25 characters and the service name 21; removing
            // those and the joining dot leaves the first 3, "QmA".
            if (t.size() > full.size() + 1) names[Cache::Key(t)] = t.substr(0, t.size() - full.size() - 1);
          }
          cache.Add(r, full);
        }
      }
      // Runs after the whole packet is cached, so records that arrive together are reported as one
      // entry.
      for (auto& e : cache.Ready(full, service, domain)) {
        // Tested before each entry, and on the context itself, as the stop callback may not have
        // run yet.
        if (done->load() || ctx.Err()) break;
        std::string key = Cache::Key(e.Instance + "." + full);
        if (auto n = names.find(key); n != names.end() && !n->second.empty()) e.Instance = n->second;
        found(e);
      }
    }
    // The stop callback holds the sockets; dropping it here is safe as the
    // callback has run (or the context will not end).
    (void)stop;
  }).detach();
}

}  // namespace p2p::mdns
