/*
 * Runs the registrar against the browser and against plain sockets that check the packets
 * themselves. The two multicast tests execute twice: the outer run finds the environment variable
 * unset, starts this binary again in a new namespace with a filter for the same test, and takes
 * its exit status as the result. The inner run sees the variable and does the real work. The name
 * test sends nothing and runs directly.
 */
#include "p2p/mdns/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "p2p/mdns/message.h"

namespace p2p::mdns {
namespace {

// Multicast runs only inside a user and network namespace of the test's
// own, on a veth pair, never on the machine's interfaces: the test runs
// itself again in there.
constexpr const char* kInside = "VESTORIA_MDNS_NETNS";

// The binary's path follows the quoted script, so the shell sees it as $0 and replaces itself with
// it. The steps are chained with &&, so a failed network setup gives a non-zero status and fails
// the test too.
bool RunInsideNamespace(const char* filter) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  // readlink does not terminate its result, which is why one byte was held back above.
  self[n] = 0;
  std::string cmd = std::string("unshare -rn sh -c '") +
                    "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
                    "ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.0.2/24 dev v1 && "
                    "ip addr add fd00::1/64 dev v0 nodad && " +
                    kInside + "=1 exec \"$0\" --gtest_filter=" + filter + "' " + self;
  return std::system(cmd.c_str()) == 0;
}

// Some systems and containers forbid unprivileged namespaces; the tests then skip instead of
// failing.
bool UserNamespaces() { return std::system("unshare -rn true >/dev/null 2>&1") == 0; }

// A plain socket on an ephemeral port.
struct Probe {
  // Not bound here, so the first send picks a free port. Any source port but 5353 makes the
  // registrar treat the query as one-shot and reply directly.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Probe() { close(fd); }

  void Send(const Message& m, const char* to, uint16_t port) {
    auto packet = Encode(m);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, to, &sa.sin_addr);
    ip_mreqn mreq{};
    mreq.imr_ifindex = int(if_nametoindex("v0"));
    // Names the outgoing interface explicitly, so the multicast does not depend on a route in the
    // new namespace.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  // Gives nullopt on a time-out or an empty read. A malformed packet throws out of Parse and fails
  // the test.
  std::optional<Message> Receive(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<std::byte> buf(9000);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(size_t(n));
    return Parse(buf);
  }
};

// A listener on the group, for what the registrar sends unasked.
struct GroupListener : Probe {
  // Joins on v1, the far end of the pair, so it hears what the registrar sends out on v0. The
  // reuse options let it bind 5353 beside the registrar's own socket.
  GroupListener() {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5353);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ip_mreqn mreq{};
    inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
    mreq.imr_ifindex = int(if_nametoindex("v1"));
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
  }
};

// HostName and addresses are left empty, so the registrar derives "QmTestPeer.local." and uses
// each interface's own addresses.
ServiceEntry Ours() {
  return {.Instance = "QmTestPeer", .Service = "_vestoria._tcp", .Domain = "local.", .Port = 3987,
          .Text = {"version=0.1.0"}};
}

TEST(MdnsTest, BrowserFindsTheRegisteredInstanceAndHearsItsGoodbye) {
  if (getenv(kInside) == nullptr) {
    if (!UserNamespaces()) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_TRUE(RunInsideNamespace("MdnsTest.BrowserFindsTheRegisteredInstanceAndHearsItsGoodbye"));
    return;
  }
  // Opened before the registrar, so its packets queue here from the first announcement on.
  GroupListener listener;
  auto server = Register(Ours());
  // Past the two announcements, so the browser's entry comes from an answer
  // to its query.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceEntry> found;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  Browse(ctx, "_vestoria._tcp", ".local", [&](const ServiceEntry& e) {
    std::lock_guard lock(mu);
    found.push_back(e);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // The predicate also covers an entry delivered before the wait begins. The first query goes
    // out at once, so 5 s is ample.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !found.empty(); }));
    const ServiceEntry& e = found.front();
    EXPECT_EQ(e.Instance, "QmTestPeer");
    EXPECT_EQ(e.Service, "_vestoria._tcp");
    // The domain went in as ".local" and comes back without outer dots.
    EXPECT_EQ(e.Domain, "local");
    EXPECT_EQ(e.Port, 3987);
    EXPECT_EQ(e.Text, std::vector<std::string>{"version=0.1.0"});
    // Each interface answers with its own addresses.
    ASSERT_FALSE(e.AddrIPv4.empty());
    EXPECT_TRUE(e.AddrIPv4[0] == "10.9.0.1" || e.AddrIPv4[0] == "10.9.0.2") << e.AddrIPv4[0];
    EXPECT_FALSE(e.AddrIPv6.empty());
  }
  cancel();

  // Drain the announcements, then the goodbye carries lifetime 0.
  while (listener.Receive(50)) {
  }
  // Returns only after the goodbye was sent, so the loop below reads it from the queue or runs
  // into 2 s of silence.
  server->Shutdown();
  bool goodbye = false;
  while (auto m = listener.Receive(2000)) {
    for (const auto& r : m->Answers) goodbye = goodbye || (r.Type == kPTR && r.TTL == 0);
    if (goodbye) break;
  }
  EXPECT_TRUE(goodbye);
}

TEST(MdnsTest, OneShotQueriesGetUnicastAnswersWithTheirID) {
  if (getenv(kInside) == nullptr) {
    if (!UserNamespaces()) GTEST_SKIP() << "user namespaces are not available";
    EXPECT_TRUE(RunInsideNamespace("MdnsTest.OneShotQueriesGetUnicastAnswersWithTheirID"));
    return;
  }
  auto server = Register(Ours());
  Probe probe;
  Message q;
  q.ID = 0x1234;
  q.Questions.push_back({"QmTestPeer._vestoria._tcp.local.", kSRV, kClassIN});
  std::optional<Message> reply;
  // UDP may drop a packet, so the query is repeated: 20 rounds of 250 ms allow about 5 s.
  for (int i = 0; i < 20 && !reply; ++i) {
    probe.Send(q, "224.0.0.251", 5353);
    reply = probe.Receive(250);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ID, 0x1234);
  ASSERT_EQ(reply->Questions.size(), 1u);
  ASSERT_FALSE(reply->Answers.empty());
  EXPECT_EQ(reply->Answers[0].Type, kSRV);
  EXPECT_EQ(reply->Answers[0].Port, 3987);
  EXPECT_TRUE(SameName(reply->Answers[0].Target, "QmTestPeer.local."));
  bool has_address = false;
  // The question asked only for SRV; the address comes along because it belongs to the SRV's host.
  for (const auto& r : reply->Additionals) has_address = has_address || r.Type == kA;
  EXPECT_TRUE(has_address);
}

TEST(MdnsTest, BadNamesAreRefusedBeforeAnythingIsSent) {
  ServiceEntry e = Ours();
  // One byte over the 63-byte label limit. Encoding fails before any socket is opened, so this
  // needs no namespace.
  e.Instance = std::string(64, 'x');
  EXPECT_THROW(Register(e), core::Error);
  EXPECT_THROW(Browse(core::Context(), std::string(64, 'y'), "local.", [](const ServiceEntry&) {}), core::Error);
}

}  // namespace
}  // namespace p2p::mdns
