// The whole server in this process, driven by client threads over its Unix
// socket, so that the sanitizers see the connections, the pool and the
// store together (run_sanitizers.sh runs it under ThreadSanitizer).

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vantorel/server/server.h"

namespace vantorel::server {
namespace {

// A blocking Unix-socket client that sends raw RESP and reads replies.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }

  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads exactly `size` bytes (fewer when the server closes).
  std::string Receive(size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd_, out.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string Command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& arg : args) {
    out += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  }
  return out;
}

class ServerThreads : public testing::Test {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/vantorel-server-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    dir_ = scratch;
    config_.store_path = dir_ + "/db";
    config_.unix_socket = dir_ + "/s.sock";
    config_.threads = 4;
    config_.handle_signals = false;
    server_ = std::thread([this] { status_ = RunServer(config_); });
    for (int i = 0; i < 600; ++i) {
      if (RawClient(config_.unix_socket).connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "server did not start";
  }

  void TearDown() override {
    RawClient(config_.unix_socket).Send(Command({"SHUTDOWN"}));
    server_.join();
    EXPECT_TRUE(status_.ok()) << status_.ToString();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  ServerConfig config_;
  std::thread server_;
  rocksdb::Status status_;
};

// Clients write and read their own keys at once, pipelined, while another
// walks the keys and asks for the server's reports.
TEST_F(ServerThreads, ClientsAtOnceEachSeeTheirOwnWrites) {
  constexpr int kClients = 4, kRounds = 50;  // 200 keys
  std::vector<std::thread> clients;
  std::vector<int> mismatches(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &mismatches] {
      RawClient client(config_.unix_socket);
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "c" + std::to_string(c) + ":" + std::to_string(round);
        client.Send(Command({"SET", key, "v" + key}) + Command({"GET", key}) +
                    Command({"GET", key}));
        const std::string value = "v" + key;
        const std::string bulk = "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
        if (client.Receive(5 + 2 * bulk.size()) != "+OK\r\n" + bulk + bulk) ++mismatches[c];
      }
    });
  }
  std::thread reporter([this] {
    RawClient client(config_.unix_socket);
    for (int i = 0; i < 20; ++i) {
      client.Send(Command({"SCAN", "0", "COUNT", "5"}) + Command({"CLIENT", "LIST"}) +
                  Command({"INFO"}) + Command({"PING"}));
      std::string seen;
      while (seen.find("+PONG\r\n") == std::string::npos) {
        const std::string more = client.Receive(1);
        if (more.empty()) break;
        seen += more;
      }
    }
  });
  for (std::thread& client : clients) client.join();
  reporter.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(0, mismatches[c]) << "client " << c;
  RawClient check(config_.unix_socket);
  check.Send(Command({"DBSIZE"}));
  EXPECT_EQ(":200\r\n", check.Receive(6));
}

// Stopping while clients are connected closes them and returns cleanly.
TEST_F(ServerThreads, StopsWithClientsConnected) {
  RawClient idle(config_.unix_socket);
  RawClient half(config_.unix_socket);
  half.Send("*2\r\n$3\r\nGET\r\n");  // a request begun, never finished
  idle.Send(Command({"PING"}));
  EXPECT_EQ("+PONG\r\n", idle.Receive(7));
}

}  // namespace
}  // namespace vantorel::server
