// The plain Asio line-echo server beside which bench/daemon_tcp.sh measures
// the daemon's TCP transport: every line read is written back as it is.
// Prints "127.0.0.1:<port>" on its first line, then serves until killed.
//
//   line_echo_server [threads] [database query]
//
// With a database file and a query, each line first runs the query to its
// last row on a connection of the thread's own (the library doing the
// request's database step alone). Every thread runs an io_context of its
// own, connections dealt to them in turn (the daemon's layout);
// PEER_CONTEXTS=shared has one io_context shared by all threads instead.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../daemon_peer_contexts.h"
#include "../daemon_peer_query.h"

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

using daemon_peer::RunQuery;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : socket_(std::move(s)) {}
  void Start() { Read(); }

 private:
  void Read() {
    asio::async_read_until(socket_, asio::dynamic_buffer(in_), '\n',
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             if (ec) return;
                             RunQuery();
                             self->out_.assign(self->in_, 0, n);
                             self->in_.erase(0, n);
                             asio::async_write(self->socket_, asio::buffer(self->out_),
                                               [self](boost::system::error_code wec, size_t) {
                                                 if (!wec) self->Read();
                                               });
                           });
  }
  tcp::socket socket_;
  std::string in_;
  std::string out_;
};

// Each connection on the next context of `ios`, in turn.
void Accept(tcp::acceptor& acceptor, daemon_peer::Contexts& ios, size_t next) {
  asio::io_context& home = ios.For(next);
  acceptor.async_accept(home, [&acceptor, &ios, next](boost::system::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Start();
    }
    Accept(acceptor, ios, next + 1);
  });
}

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? unsigned(std::stoi(argv[1])) : 4;
  if (argc > 3) {
    daemon_peer::db_path = argv[2];
    daemon_peer::db_query = argv[3];
  }
  daemon_peer::Contexts ios(threads);
  tcp::acceptor acceptor(ios.First(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("127.0.0.1:%u\n", unsigned(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  Accept(acceptor, ios, 0);
  ios.Run();
}
