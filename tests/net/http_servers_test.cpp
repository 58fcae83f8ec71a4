// The faults every HTTP server of the host must survive, run against each of
// the three (a plug-in's pairing server and the scripted test server in
// `zephyn run`, the page's server in this process): ambiguous framing,
// oversized and slow heads, slow bodies, floods from one and from many
// 127.0.0.x addresses, and a stop during a flood. Each case opens at most a
// few dozen loopback connections; the deadline is 1 s so that it ends soon.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "script_server.h"
#include "view/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using loopback::connect_from;
using loopback::read_all;
using loopback::send_text;

// An answer without a line end is returned whole, since substr with npos takes everything. A read
// that got nothing therefore gives "", and a failed comparison shows just what arrived.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The body starts 4 bytes past the first blank line, the length of "\r\n\r\n". An answer cut off
// inside its head gives "", the same as an empty body.
std::string body_of(const std::string& answer) {
    std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// One of the servers under test: where it listens, a request it answers at
// once, and how to stop it.
class Target {
public:
    // The tests own their server through a Target pointer, so only a virtual destructor lets the
    // end of a test kill the child process or join the pump thread.
    virtual ~Target() = default;
    // 0 means that the server did not start; SetUp fails the test on it.
    virtual int port() const = 0;
    // A complete, well-formed GET of `path` (the policy's own headers added)
    // without the blank line.
    virtual std::string head(const std::string& path) const = 0;
    // The status line its probe gets.
    virtual std::string probe_status() const = 0;
    virtual std::size_t max_body() const = 0;
    // Stops the server; false when it did not say so in time.
    virtual bool stop() = 0;

    // Sends one complete request from `source` and returns the status line. "Connection: close"
    // asks the server to end the connection, so read_all can return at the end of the answer
    // instead of using up `wait`. A failed connect returns a text that equals no status line, so
    // the caller's comparison fails and names the cause.
    std::string probe_from(const std::string& source,
                           std::chrono::milliseconds wait = 5000ms) const {
        int fd = connect_from(source, port());
        if (fd < 0) return "cannot connect";
        send_text(fd, head("/echo") + "Connection: close\r\n\r\n");
        std::string answer = read_all(fd, wait);
        close(fd);
        return status_line(answer);
    }
};

// `zephyn run SCRIPT` serving on a port it prints; a line on its standard
// input makes it stop its server and print "stopped".
class ScriptTarget : public Target {
public:
    // Returns only when the script has printed its port line or ScriptServer has stopped waiting
    // for it, so port() is final from here on.
    ScriptTarget(const std::string& script, const std::vector<std::string>& settings)
        : run_(script, settings) {}
    int port() const override { return run_.port(); }
    // The empty line releases the script from its wait for input. If the write fails, the &&
    // returns false at once instead of waiting 10 s for a reply.
    bool stop() override { return run_.write_line("") && run_.read_line(10s) == "stopped"; }

private:
    loopback::ScriptServer run_;
};

class PairingTarget : public ScriptTarget {
public:
    // The script's first output must be the port line, which ScriptServer parses. After "stopped"
    // the script goes on with serveHttp, so the process outlives its handler and a refused
    // connection afterwards is not merely the effect of a process that has exited.
    PairingTarget()
        : ScriptTarget(
              "local Loader = import 'VoSdkPluginLoader'\n"
              "local rec\n"
              "for _, r in Loader.allPlugins() do\n"
              "  if r.id == 'com.zephyn.examples.httpecho' then rec = r end\n"
              "end\n"
              "print('port ' .. Loader.startHttpHandlerForPlugin(rec, '123456'))\n"
              "io.stdout:flush()\n"
              "zephyn.runWhileServingHttp('read line', 60)\n"
              "Loader.removeHttpHandlerForPlugin(rec)\n"
              "print('stopped')\n"
              "io.stdout:flush()\n"
              "zephyn.serveHttp(60)\n",
              {"Plugins.httpRequestHeadSeconds=1"}) {}
    std::string head(const std::string& path) const override {
        // Host is already in the head, so a case that appends another Host line gets a request
        // with two.
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    }
    // The probe carries only Host and Connection and no credentials. A 401 is proof enough that
    // the server still reads requests and answers them.
    std::string probe_status() const override { return "HTTP/1.1 401 Unauthorized"; }
    // 1 << 20 is 1048576 bytes, so the oversized body case sends 1048577.
    std::size_t max_body() const override { return 1 << 20; }
};

class TestServerTarget : public ScriptTarget {
public:
    // headSeconds = 1 gives the deadline that the slow cases expect in the error text. The last
    // io.read() keeps the process alive after "stopped", so closed connections are the work of
    // server:stop() and not of the process ending. No second line is ever sent; the destructor of
    // ScriptServer kills the process.
    TestServerTarget()
        : ScriptTarget(
              "local server = zephyn.testServer { routes = { ['/echo'] = { body = 'echo\\n' } },\n"
              "  maxRequests = 100000, maxSeconds = 120, headSeconds = 1 }\n"
              "print('port ' .. server:port())\n"
              "io.stdout:flush()\n"
              "io.read()\n"
              "server:stop()\n"
              "print('stopped')\n"
              "io.stdout:flush()\n"
              "io.read()\n",
              {}) {}
    std::string head(const std::string& path) const override {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    }
    std::string probe_status() const override { return "HTTP/1.1 200 OK"; }
    std::size_t max_body() const override { return 1 << 20; }
};

// The page's server in this process; a thread plays the main thread and
// answers every queued request.
class PageTarget : public Target {
public:
    // The server starts before the pump thread, which uses server_ and done_ through `this`. Both
    // are fully constructed by then, because the thread is only assigned in the constructor's
    // body.
    PageTarget() : server_({}, 1) {
        server_.start();
        pump_ = std::thread([this] {
            while (!done_) {
                zephyn::web::Item item;
                // Takes everything queued before sleeping again. Items of other kinds are dropped
                // without an answer.
                while (server_.next(item))
                    if (item.kind == zephyn::web::Item::Kind::Request)
                        server_.answer(item.id,
                                       zephyn::web::Response{200, "application/json", "{}"});
                // The 50 ms limit bounds how long the thread can miss a change of done_, since
                // setting the flag does not itself wake the poll.
                pollfd p{server_.wake_fd(), POLLIN, 0};
                poll(&p, 1, 50);
            }
        });
    }
    // The thread must be joined before the members go: it still uses server_, and destroying a
    // joinable std::thread ends the program.
    ~PageTarget() override {
        done_ = true;
        pump_.join();
    }
    int port() const override { return server_.port(); }
    std::string head(const std::string& path) const override {
        std::string p = std::to_string(port());
        // The cases ask for "/echo", which is mapped here to "/api/state"; any other path is
        // passed on unchanged. The token goes into the query and the port into Host.
        std::string target = path == "/echo" ? "/api/state" : path;
        return "GET " + target + "?token=" + server_.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
               "\r\n";
    }
    std::string probe_status() const override { return "HTTP/1.1 200 OK"; }
    std::size_t max_body() const override { return zephyn::web::kMaxBody; }
    // The pump thread keeps running after this; only the destructor ends it.
    bool stop() override {
        server_.stop();
        return true;
    }

private:
    zephyn::web::Server server_;
    // Written by the thread that destroys the target and read by the pump thread, hence atomic.
    std::atomic<bool> done_{false};
    std::thread pump_;
};

// Holds a factory and not a server, so that registering the tests starts nothing and each test
// gets a server of its own.
struct Kind {
    const char* name;
    std::function<std::unique_ptr<Target>()> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

const Kind kKinds[] = {
    {"Pairing", [] { return std::unique_ptr<Target>(new PairingTarget); }},
    {"TestServer", [] { return std::unique_ptr<Target>(new TestServerTarget); }},
    {"Page", [] { return std::unique_ptr<Target>(new PageTarget); }},
};

class HttpServers : public ::testing::TestWithParam<Kind> {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against port
    // 0.
    void SetUp() override {
        target = GetParam().make();
        ASSERT_NE(0, target->port()) << "the server did not start";
    }
    std::unique_ptr<Target> target;
};

// Each case appends its headers to a head that already has a Host line. In the first case the
// appended Host is therefore the second one, while the other two add conflicting length
// information.
TEST_P(HttpServers, RefuseAmbiguousFramingWith400AndCloseTheConnection) {
    struct Case {
        const char* what;
        std::string headers, body, reason;
    } cases[] = {
        {"two Host headers", "Host: attacker.example\r\nContent-Length: 0\r\n", "",
         "a request may carry one Host header\n"},
        {"two Content-Length headers", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello",
         "a request may carry one Content-Length header\n"},
        {"Content-Length with Transfer-Encoding",
         "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n",
         "a request may not carry both Content-Length and Transfer-Encoding\n"},
    };
    for (const Case& c : cases) {
        int fd = connect_from("127.0.0.1", target->port());
        ASSERT_GE(fd, 0);
        std::string request = target->head("/echo");
        // Replaces the three letters of "GET", so "GET /echo ..." becomes "POST /echo ...".
        request.replace(0, 3, "POST");
        send_text(fd, request + c.headers + "\r\n" + c.body);
        bool closed = false;
        std::string answer = read_all(fd, 5000ms, &closed);
        close(fd);
        EXPECT_EQ("HTTP/1.1 400 Bad Request", status_line(answer)) << c.what;
        EXPECT_EQ(c.reason, body_of(answer)) << c.what;
        // When the length of a request is in doubt, nobody can say where the next one starts, so
        // the connection must not be reused after the 400.
        EXPECT_TRUE(closed) << c.what;
    }
    // The refusals must not have harmed the server: a normal request still gets its usual status.
    EXPECT_EQ(target->probe_status(), target->probe_from("127.0.0.1"));
}

TEST_P(HttpServers, RefuseAnOversizedHeadOrBody) {
    int fd = connect_from("127.0.0.1", target->port());
    ASSERT_GE(fd, 0);
    send_text(fd, target->head("/echo") + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
    std::string status = status_line(read_all(fd, 5000ms));
    close(fd);
    // Ten characters reach just past the first digit of the status code, so any 4xx is accepted
    // here.
    EXPECT_EQ("HTTP/1.1 4", status.substr(0, 10)) << status;

    fd = connect_from("127.0.0.1", target->port());
    ASSERT_GE(fd, 0);
    std::string request = target->head("/echo");
    request.replace(0, 3, "POST");
    std::size_t size = target->max_body() + 1;
    // The result of the send is ignored on purpose of the case: a server may refuse on
    // Content-Length alone and close before it has taken the whole body.
    send_text(fd, request + "Content-Length: " + std::to_string(size) +
                      "\r\nConnection: close\r\n\r\n" + std::string(size, 'b'));
    std::string answer = read_all(fd, 5000ms);
    close(fd);
    // Twelve characters cover the version and the code but leave the reason phrase open.
    EXPECT_EQ("HTTP/1.1 413", status_line(answer).substr(0, 12)) << status_line(answer);
    EXPECT_EQ("request body too large\n", body_of(answer));
}

// Both clients keep sending small pieces, so a limit on idle time alone would never catch them.
// Only a deadline on the whole head or request ends these connections.
TEST_P(HttpServers, CloseASlowHeadOrASlowBodyAtTheRequestDeadline) {
    struct Case {
        const char* what;
        std::string start, trickle, reason_start;
    } cases[] = {
        {"a head one header line at a time", target->head("/echo"), "X-Slow: 1\r\n",
         "the request head took longer than 1 s"},
        {"a body one byte at a time",
         [&] {
             // One byte per 200 ms round is about 50 bytes in the 10 s of the loop, far from the
             // promised 1000, so the request cannot complete.
             std::string r = target->head("/echo");
             r.replace(0, 3, "POST");
             return r + "Content-Length: 1000\r\n\r\n";
         }(),
         "b", "the request took longer than 1 s"},
    };
    for (const Case& c : cases) {
        int fd = connect_from("127.0.0.1", target->port());
        ASSERT_GE(fd, 0);
        send_text(fd, c.start);
        std::string answer;
        bool closed = false;
        // The 10 s bound is for a server that never closes; the test then fails instead of
        // hanging.
        auto start = Clock::now();
        // Never idle, never done.
        while (!closed && Clock::now() - start < 10s) {
            // Each round waits up to 200 ms, so about five pieces go out before a 1 s deadline.
            // The text is collected over the rounds because the answer and the close may arrive in
            // different ones.
            answer += read_all(fd, 200ms, &closed);
            if (!closed) send_text(fd, c.trickle);
        }
        close(fd);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ("HTTP/1.1 408 Request Timeout", status_line(answer)) << c.what;
        EXPECT_EQ(c.reason_start, body_of(answer).substr(0, c.reason_start.size())) << c.what;
    }
}

// Forty unfinished heads come from one address and the probe from another. A connection the server
// refuses is skipped, not counted as a failure. The descriptors stay open until the probe is over,
// so the flood lasts throughout it.
TEST_P(HttpServers, AnswerANewClientWhileSlowHeadsFloodFromOneAddress) {
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_from("127.0.0.2", target->port());
        if (fd < 0) continue;
        send_text(fd, "GET /echo HTTP/1.1\r\n");
        fds.push_back(fd);
    }
    EXPECT_EQ(target->probe_status(), target->probe_from("127.0.0.3"));
    for (int fd : fds) close(fd);
}

TEST_P(HttpServers, AnswerANewClientWhileSlowHeadsFloodFromManyAddresses) {
    std::vector<int> fds;
    for (int a = 2; a < 12; ++a) {
        for (int i = 0; i < 6; ++i) {
            int fd = connect_from("127.0.0." + std::to_string(a), target->port());
            if (fd < 0) continue;
            send_text(fd, "GET /echo HTTP/1.1\r\n");
            fds.push_back(fd);
        }
    }
    EXPECT_EQ(target->probe_status(), target->probe_from("127.0.0.1"));
    for (int fd : fds) close(fd);
}

TEST_P(HttpServers, StopDuringAFloodClosesEveryConnection) {
    std::vector<int> fds;
    for (int a = 2; a < 6; ++a) {
        for (int i = 0; i < 4; ++i) {
            int fd = connect_from("127.0.0." + std::to_string(a), target->port());
            if (fd < 0) continue;
            send_text(fd, "GET /echo HTTP/1.1\r\n");
            fds.push_back(fd);
        }
    }
    // Read before the stop, so the last check does not depend on what port() returns afterwards.
    int port = target->port();
    EXPECT_TRUE(target->stop());
    for (int fd : fds) {
        bool closed = false;
        // read_all reports an orderly end and a reset alike as closed. Running into the 5 s limit
        // leaves `closed` false and fails the check.
        read_all(fd, 5000ms, &closed);
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(-1, connect_from("127.0.0.1", port)) << "the listener has closed";
}

INSTANTIATE_TEST_SUITE_P(EachServer, HttpServers, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // This becomes the last part of the test's name, as in
                             // "EachServer/HttpServers.<test>/Page". GoogleTest requires these
                             // names to be unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
