// The HTTP server (Boost.Beast over Asio) and the UDP discovery responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera_device.h"

namespace morvax_alpaca {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 11111;             // 0: any free port
  int discovery_port = 32227;             // -1: no discovery
  std::chrono::milliseconds idle{30000};  // an idle connection is closed after this
  std::size_t max_connections = 32;
  unsigned threads = 4;
};

// Bounds of one request.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

class Server {
 public:
  // Binds (throws std::system_error when it cannot); serves once run().
  Server(const ServerOptions &options, std::vector<std::unique_ptr<CameraDevice>> &cameras);
  ~Server();
  std::uint16_t port() const;
  std::string url() const;
  // Serves until a stop() or SIGINT, SIGTERM, SIGHUP, SIGQUIT (Ctrl-C or
  // console close on Windows); then disconnects every camera and returns.
  void run();
  void stop();

  struct State;  // the io context, acceptor and sockets

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvax_alpaca
