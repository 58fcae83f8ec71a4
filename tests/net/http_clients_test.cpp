// Slow and crowding clients of a plug-in's HTTP server, over loopback. Each
// test starts `zephyn run` serving the HttpEcho sample, opens at most a few
// dozen connections from 127.0.0.x source addresses and ends within seconds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "script_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using loopback::closed_within;
using loopback::connect_from;
using loopback::send_text;

constexpr const char* kPhrase = "123456";

// `zephyn run` with the HttpEcho sample's server started.
class EchoServer {
public:
    explicit EchoServer(const std::vector<std::string>& settings)
        : run_(std::string("local Loader = import 'VoSdkPluginLoader'\n"
                           "for _, rec in Loader.allPlugins() do\n"
                           "  if rec.id == 'com.zephyn.examples.httpecho' then\n"
                           "    print('port ' .. Loader.startHttpHandlerForPlugin(rec, '") +
                   kPhrase +
                   "'))\n"
                   "    io.stdout:flush()\n"
                   "    zephyn.serveHttp(60)\n"
                   "  end\n"
                   "end\n",
               settings) {}
    int port() const { return run_.port(); }

private:
    loopback::ScriptServer run_;
};

// The status line of a pairing request sent from `source`.
std::string pair_from(const char* source, int port, std::chrono::milliseconds wait) {
    int fd = connect_from(source, port);
    if (fd < 0) return "cannot connect";
    send_text(
        fd, std::string("POST /zephyn/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zephyn-Passphrase: ") +
                kPhrase + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::string answer = loopback::read_all(fd, wait);
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// A client that sends its request head one header line at a time.
const char* kSlowStart = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const char* kSlowLine = "X-Slow: 1\r\n";

TEST(HttpClients, ARequestHeadHasADeadlineOfItsOwnNotAnIdleTimeOut) {
    EchoServer server({"Plugins.httpRequestHeadSeconds=2"});
    ASSERT_NE(0, server.port());
    int fd = connect_from("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    bool closed = !send_text(fd, kSlowStart);
    // A header line every half second: never idle, never done.
    while (!closed && Clock::now() - start < 8s) {
        closed = closed_within(fd, 500ms) || !send_text(fd, kSlowLine);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 5.0);
}

TEST(HttpClients, OneAddressGetsAtMostFourConnections) {
    EchoServer server({});
    ASSERT_NE(0, server.port());
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) {
        int fd = connect_from("127.0.0.2", server.port());
        ASSERT_GE(fd, 0);
        send_text(fd, kSlowStart);
        fds.push_back(fd);
    }
    std::vector<bool> closed;
    for (int fd : fds) closed.push_back(closed_within(fd, 300ms));
    EXPECT_EQ((std::vector<bool>{false, false, false, false, true, true}), closed);
    EXPECT_EQ("HTTP/1.1 200 OK", pair_from("127.0.0.3", server.port(), 3000ms));
    for (int fd : fds) close(fd);
}

TEST(HttpClients, SlowClientsOnManyAddressesLeaveRoomForANewClient) {
    EchoServer server({});
    ASSERT_NE(0, server.port());
    std::vector<int> fds;
    for (int a = 2; a < 10; ++a) {
        std::string source = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 4; ++i) {
            int fd = connect_from(source.c_str(), server.port());
            if (fd < 0) continue;
            send_text(fd, kSlowStart);
            fds.push_back(fd);
        }
    }
    std::this_thread::sleep_for(200ms);
    for (int fd : fds) send_text(fd, kSlowLine);
    EXPECT_EQ("HTTP/1.1 200 OK", pair_from("127.0.0.1", server.port(), 3000ms));
    for (int fd : fds) close(fd);
}

}  // namespace
