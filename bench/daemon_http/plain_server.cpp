// The reference for the daemon's HTTP transport benchmark: a plain Beast
// HTTP/1.1 server on loopback that answers every request with the same
// fixed JSON body, on half the cores' threads (2 to 4).
//
// Usage: plain_server <body file> [database query]   (prints the port it
// listens on). With a database file and a query, each request first runs
// the query to its last row on a connection of the thread's own (the
// library doing the request's database step alone). Every thread runs an
// io_context of its own, connections dealt to them in turn (the daemon's
// layout); PEER_CONTEXTS=shared has one io_context shared by all instead.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "../daemon_peer_contexts.h"
#include "../daemon_peer_query.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using daemon_peer::RunQuery;

asio::awaitable<void> Session(tcp::socket socket, const std::string& body) {
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buf, req, kTuple);
    if (ec) break;
    RunQuery();
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    res.body() = body;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, kTuple);
    if (wec || !req.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Accept(daemon_peer::Contexts& ios, tcp::acceptor& acceptor, const std::string& body) {
  for (size_t next = 0;; ++next) {
    // No strand: a session is one coroutine with one operation at a time.
    tcp::socket socket(ios.For(next));
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), Session(std::move(socket), body), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: plain_server <body file> [database query]\n");
    return 2;
  }
  if (argc == 4) {
    daemon_peer::db_path = argv[2];
    daemon_peer::db_query = argv[3];
  }
  std::stringstream ss;
  ss << std::ifstream(argv[1]).rdbuf();
  const std::string body = ss.str();
  // Half the cores, 2 to 4 threads.
  daemon_peer::Contexts ios(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  tcp::acceptor acceptor(ios.First(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(ios.First(), Accept(ios, acceptor, body), asio::detached);
  ios.Run();
}
