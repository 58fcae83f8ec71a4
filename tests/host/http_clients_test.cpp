// Slow and crowding clients of a plug-in's HTTP server, over loopback. Each
// test starts `zephyn run` serving the HttpEcho sample, opens at most a few
// dozen connections from 127.0.0.x source addresses and ends within seconds.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using loopback::closed_within;
using loopback::connect_from;
using loopback::send_text;

// Goes into both the server's script and the pairing request, which have to agree.
constexpr const char* kPhrase = "123456";

// `zephyn run` with the HttpEcho sample's server started; killed at the end.
class EchoServer {
public:
    // Returns once the script has printed its port, the child has closed its output, or 20 seconds
    // have passed. If no port came, port() stays 0, so each test checks that first.
    explicit EchoServer(const std::vector<std::string>& settings) {
        std::string pattern = (fs::temp_directory_path() / "zephyn-http-clients-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        fs::path script = dir_ / "serve.lua";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before the child starts. The script flushes after printing because output to a pipe is
        // buffered, and the port would otherwise not arrive while it serves.
        std::ofstream(script) << "local Loader = import 'VoSdkPluginLoader'\n"
                                 "for _, rec in Loader.allPlugins() do\n"
                                 "  if rec.id == 'com.zephyn.examples.httpecho' then\n"
                                 "    print('port ' .. Loader.startHttpHandlerForPlugin(rec, '"
                              << kPhrase
                              << "'))\n"
                                 "    io.stdout:flush()\n"
                                 "    zephyn.serveHttp(60)\n"
                                 "  end\n"
                                 "end\n";
        std::vector<std::string> args = {ZEPHYN_EXE, "run", "--sdk", ZEPHYN_TEST_DLL, "--plugins",
                                         std::string(ZEPHYN_SOURCE_DIR) + "/examples/plugins",
                                         "--set", "Plugins.httpLoopbackOnly=true"};
        // Each setting needs a --set of its own, placed before the script's path.
        for (const std::string& s : settings) {
            args.push_back("--set");
            args.push_back(s);
        }
        args.push_back(script.string());
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output now refers to the pipe, so both original descriptors can go.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // With the parent's copy of the write end open, read would never report the end of the
        // output if the child died early.
        close(fds[1]);
        std::string line;
        auto deadline = Clock::now() + 20s;
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            // Waiting in steps of 200 ms lets the loop check its deadline even when the child
            // prints nothing.
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c[256];
            ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) break;
            // The line may arrive in pieces, so they are collected until there is a newline.
            line.append(c, static_cast<size_t>(n));
        }
        // Kept open until the destructor: with no reader left, anything more the child printed
        // would raise SIGPIPE in it.
        out_ = fds[0];
        // For "port 8080\n" the number starts at offset 5, and atoi stops at the newline, giving
        // 8080.
        if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    // Kills the child without waiting for its serving time to end, and reaps it before its
    // script's folder is removed.
    ~EchoServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        fs::remove_all(dir_);
    }
    int port() const { return port_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// The status line of a pairing request sent from `source`.
std::string pair_from(const char* source, int port, std::chrono::milliseconds wait) {
    // A failed connection gives a text that can never equal a status line, so the caller's
    // comparison fails with the reason shown.
    int fd = connect_from(source, port);
    if (fd < 0) return "cannot connect";
    send_text(fd, std::string("POST /zephyn/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zephyn-Passphrase: ") + kPhrase +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::string answer = loopback::read_all(fd, wait);
    close(fd);
    // Without a line end in the answer, find gives npos and the whole answer is returned; no
    // answer gives an empty string.
    return answer.substr(0, answer.find("\r\n"));
}

// A client that sends its request head one header line at a time.
const char* kSlowStart = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
// A complete header line, but never the empty line that ends a request head, so the server keeps
// waiting for more.
const char* kSlowLine = "X-Slow: 1\r\n";

TEST(HttpClients, ARequestHeadHasADeadlineOfItsOwnNotAnIdleTimeOut) {
    EchoServer server({"Plugins.httpRequestHeadSeconds=2"});
    ASSERT_NE(0, server.port());
    int fd = connect_from("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    // A send that fails already counts as closed, here and in the loop.
    bool closed = !send_text(fd, kSlowStart);
    // A header line every half second: never idle, never done.
    while (!closed && Clock::now() - start < 8s) {
        // closed_within also sets the pace: the next line goes out only after it has seen the
        // connection open for its 500 ms.
        closed = closed_within(fd, 500ms) || !send_text(fd, kSlowLine);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    EXPECT_TRUE(closed);
    // The limit is set to 2 seconds. Closing before 1.5 would mean that the server had not granted
    // that time; a server that began its count again at each line would still be open when the
    // loop gives up at 8.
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
    // Checked in the order of opening: the first four must still be open and the fifth and sixth
    // closed, so newcomers are turned away and older connections kept.
    for (int fd : fds) closed.push_back(closed_within(fd, 300ms));
    EXPECT_EQ((std::vector<bool>{false, false, false, false, true, true}), closed);
    // Sent while the four are still held open, which shows that the limit applies to each address
    // and not to the server as a whole.
    EXPECT_EQ("HTTP/1.1 200 OK", pair_from("127.0.0.3", server.port(), 3000ms));
    for (int fd : fds) close(fd);
}

TEST(HttpClients, SlowClientsOnManyAddressesLeaveRoomForANewClient) {
    EchoServer server({});
    ASSERT_NE(0, server.port());
    std::vector<int> fds;
    // Addresses 2 to 9 with four connections each make up to 32, none of them beyond the limit for
    // one address.
    for (int a = 2; a < 10; ++a) {
        std::string source = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 4; ++i) {
            int fd = connect_from(source.c_str(), server.port());
            // The server may turn some away; what counts is whether the new client gets in, not
            // how many of these do.
            if (fd < 0) continue;
            send_text(fd, kSlowStart);
            fds.push_back(fd);
        }
    }
    std::this_thread::sleep_for(200ms);
    // The result is ignored, since the server may have closed some of these connections by now.
    for (int fd : fds) send_text(fd, kSlowLine);
    EXPECT_EQ("HTTP/1.1 200 OK", pair_from("127.0.0.1", server.port(), 3000ms));
    for (int fd : fds) close(fd);
}

}  // namespace
