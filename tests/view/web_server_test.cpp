// The browser backend's web server: who may talk to it, what every answer
// carries, and the hand-off of requests and events to the main thread.
#include "view/web_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zephyn::web::Item;
using zephyn::web::Server;

// A raw HTTP/1.1 exchange, so that any Host or Origin can be sent.
class Client {
public:
    // A failed connect is only recorded, since GoogleTest's fatal assertions cannot be used in a
    // constructor.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect";
    }
    ~Client() { close(); }
    // May be called more than once: the -1 keeps the destructor from closing a descriptor that a
    // test has already closed.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // `must`: the text must go (else a peer that closed is fine).
    void send(const std::string& text, bool must = true) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the whole test process.
        ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (must) {
            ASSERT_EQ(n, ssize_t(text.size()));
        }
    }
    // Reads until `until` appears (or the peer closes, for ""), at most `wait`.
    std::string read(const std::string& until = "",
                     std::chrono::seconds wait = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            // got_ collects everything since the connection opened, so text that arrived during an
            // earlier read() counts at once, and the result contains it again.
            if (!until.empty() && got_.find(until) != std::string::npos) break;
            pollfd p{fd_, POLLIN, 0};
            // Short waits let the loop look at the deadline about every 100 ms. When time runs
            // out, read() returns what it has without failing, and the caller's check of the
            // content decides.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }

private:
    int fd_ = -1;
    std::string got_;
};

// Each extra header must bring its own line end, because the blank line that closes the head
// follows directly. Connection: close makes the server end the connection after its answer, which
// is what ends read(). An empty `host` stands for the server's own address.
std::string get(int port, const std::string& target, const std::string& extra_headers = "",
                const std::string& host = "") {
    Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n");
    return c.read();
}

int status_of(const std::string& response) {
    // "HTTP/1.1 " takes nine characters, so the code sits at offsets 9 to 11. An empty or cut-off
    // answer gives 0, which matches no status the tests expect.
    return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

// Waits (on the test's main thread) for the next queued item.
Item next_item(Server& server) {
    Item item;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.next(item)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no item queued";
            return item;
        }
        // The queue is asked again after at most 100 ms even if the descriptor stays quiet, so the
        // loop does not depend on every wake-up being seen.
        pollfd p{server.wake_fd(), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return item;
}

// GoogleTest builds a new fixture for each test, so each one talks to a newly started server and
// must ask it for its port and token.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    std::string token_query() const { return "token=" + server.token(); }
    int port() const { return server.port(); }
    Server server;
};

TEST_F(WebServerTest, PrintedAddressIsLoopbackWithTheSessionToken) {
    EXPECT_EQ(server.address(), "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + server.token());
    EXPECT_EQ(server.token().size(), 64u);
    // The second server runs beside the first, so the two need different ports as well as
    // different tokens.
    Server other;
    other.start();
    EXPECT_NE(other.token(), server.token());
}

TEST_F(WebServerTest, RefusesRequestsWithoutTokenOrFromElsewhere) {
    const std::string p = std::to_string(port());
    // Each case departs from an acceptable request in one respect, so its reason names the check
    // that must catch it. Cases about Host, Origin or site therefore carry the right token. An
    // empty `host` lets get() fill in the correct one.
    struct Case {
        const char* what;
        std::string target, headers, host, reason;
    } cases[] = {
        {"no token", "/", "", "", "the session token is missing or wrong"},
        {"a wrong token", "/?token=" + std::string(64, '0'), "", "", "the session token is missing or wrong"},
        {"a shortened token", "/?token=" + server.token().substr(0, 63), "", "", "the session token is missing or wrong"},
        {"no token on an event stream", "/events", "", "", "the session token is missing or wrong"},
        {"no token on an action", "/api/action", "", "", "the session token is missing or wrong"},
        {"a foreign Host (DNS rebinding)", "/?" + token_query(), "", "attacker.example:" + p,
         "the Host header does not name this server"},
        {"the right name at another port", "/?" + token_query(), "", "127.0.0.1:1", "the Host header does not name this server"},
        {"a foreign Origin", "/?" + token_query(), "Origin: http://attacker.example\r\n", "",
         "a request from another origin"},
        {"an origin at another port", "/?" + token_query(), "Origin: http://127.0.0.1:1\r\n", "",
         "a request from another origin"},
        {"a cross-site fetch", "/?" + token_query(), "Sec-Fetch-Site: cross-site\r\n", "", "a request from another site"},
    };
    for (const Case& c : cases) {
        std::string response = get(port(), c.target, c.headers, c.host);
        EXPECT_EQ(status_of(response), 403) << c.what;
        // The status alone would not do: all of these checks answer 403, and one could hide the
        // failure of another.
        EXPECT_NE(response.find("refused: " + c.reason), std::string::npos) << c.what << "\n" << response;
    }
    // The token also counts as a header, and localhost is this server too.
    EXPECT_EQ(status_of(get(port(), "/", "X-Zephyn-Token: " + server.token() + "\r\n")), 200);
    EXPECT_EQ(status_of(get(port(), "/?" + token_query(), "Origin: http://localhost:" + p + "\r\n",
                            "localhost:" + p)),
              200);
}

TEST_F(WebServerTest, EveryAnswerCarriesAPolicyThatAllowsOnlyThePagesOwnScripts) {
    // The targets cover the page, a script, a missing file and a refusal for want of a token, so
    // the headers must also be on error answers.
    for (const std::string& target : {"/?" + token_query(), "/main.js?" + token_query(),
                                      "/nothing?" + token_query(), std::string("/")}) {
        std::string response = get(port(), target);
        // Matched from the header name to the line end, so an added, dropped or loosened directive
        // fails the test.
        EXPECT_NE(response.find("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                "frame-ancestors 'none'\r\n"),
                  std::string::npos)
            << target << "\n" << response;
        EXPECT_NE(response.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << target;
        // The page's address contains the token, which a browser could otherwise pass on in the
        // Referer header.
        EXPECT_NE(response.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << target;
    }
}

TEST_F(WebServerTest, ServesThePageWithItsTokenAndItsOwnFiles) {
    std::string page = get(port(), "/?" + token_query());
    EXPECT_EQ(status_of(page), 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find("main.js?token=" + server.token()), std::string::npos);
    // The placeholder must be gone from the page, replaced by the real token that the line above
    // looks for.
    EXPECT_EQ(page.find("{{token}}"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
    EXPECT_NE(get(port(), "/main.js?" + token_query()).find("Content-Type: text/javascript"),
              std::string::npos);
    // With the token an unknown path is a plain 404; without it, as at the end of this test, the
    // same path gives 403.
    EXPECT_EQ(status_of(get(port(), "/nothing?" + token_query())), 404);
    // Scripts and styles hold no secret: modules import each other without
    // the token. The Host check still holds for them.
    EXPECT_EQ(status_of(get(port(), "/model.js")), 200);
    EXPECT_EQ(status_of(get(port(), "/style.css")), 200);
    EXPECT_EQ(status_of(get(port(), "/model.js", "", "attacker.example:" + std::to_string(port()))),
              403);
    EXPECT_EQ(status_of(get(port(), "/nothing")), 403);
}

TEST_F(WebServerTest, HandsRequestsToTheMainThreadAndSendsBackItsAnswer) {
    // The client blocks until it is answered, so it needs a thread of its own while this one plays
    // the main thread. With std::launch::async it starts at once; a deferred task would send
    // nothing until reply.get(), and next_item() would wait in vain.
    auto reply = std::async(std::launch::async, [this] {
        Client c(port());
        std::string body = "{\"op\":\"press\",\"id\":\"done\"}";
        c.send("POST /api/action?" + token_query() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
               "\r\nOrigin: http://127.0.0.1:" + std::to_string(port()) +
               "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read();
    });
    Item item = next_item(server);
    ASSERT_EQ(item.kind, Item::Kind::Request);
    EXPECT_EQ(item.request.method, "POST");
    EXPECT_EQ(item.request.path, "/api/action");
    EXPECT_EQ(item.request.body, "{\"op\":\"press\",\"id\":\"done\"}");
    // The id ties the answer to the waiting connection.
    server.answer(item.id, zephyn::web::Response{200, "application/json", "{\"ok\":true}"});
    std::string response = reply.get();
    EXPECT_EQ(status_of(response), 200);
    EXPECT_NE(response.find("{\"ok\":true}"), std::string::npos);
}

TEST_F(WebServerTest, WaitingRequestsGet503WhenTheServerStops) {
    auto reply = std::async(std::launch::async, [this] { return get(port(), "/api/tree?" + token_query()); });
    // Once the item is here, the request is surely waiting for an answer when the server stops. It
    // is deliberately left unanswered, so only stop() can release the client.
    Item item = next_item(server);
    ASSERT_EQ(item.kind, Item::Kind::Request);
    server.stop();
    EXPECT_EQ(status_of(reply.get()), 503);
}

TEST_F(WebServerTest, StreamsCarryEventsAndTheirEndIsReported) {
    Client c(port());
    c.send("GET /events?" + token_query() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n");
    // Negative both before the first stream and while one is open, so it does not matter whether
    // the server has already handled the request just sent.
    EXPECT_LT(server.seconds_without_streams(), 0) << "no page has come yet";
    Item opened = next_item(server);
    ASSERT_EQ(opened.kind, Item::Kind::StreamOpened);
    EXPECT_LT(server.seconds_without_streams(), 0) << "a page is open";
    EXPECT_EQ(server.stream_count(), 1);
    // An event stream ends a field at each newline, so the two-line payload must go out as two
    // data: lines of one event.
    server.send(opened.id, "tree", "{\"a\":1}\n{\"b\":2}");
    server.broadcast("change", "{}");
    // The broadcast was sent last, so once it has arrived the tree event before it is in the text
    // too.
    std::string got = c.read("event: change\ndata: {}\n\n");
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    EXPECT_NE(got.find("event: tree\ndata: {\"a\":1}\ndata: {\"b\":2}\n\n"), std::string::npos) << got;
    c.close();
    Item closed = next_item(server);
    EXPECT_EQ(closed.kind, Item::Kind::StreamClosed);
    EXPECT_EQ(closed.id, opened.id);
    EXPECT_EQ(server.stream_count(), 0);
    // Only now, with the last stream gone, does the time without a page count from zero upwards.
    EXPECT_GE(server.seconds_without_streams(), 0);
}

TEST_F(WebServerTest, ServesItsTokenFreeFilesWithoutTheToken) {
    // The page's modules import each other by plain paths.
    EXPECT_EQ(status_of(get(port(), "/main.js")), 200);
    EXPECT_EQ(status_of(get(port(), "/style.css")), 200);
    // A file that carries the token does not hand it out; nor does a path
    // that is no file of the page tell what it is.
    EXPECT_EQ(status_of(get(port(), "/")), 403);
    EXPECT_EQ(status_of(get(port(), "/nothing")), 403);
    // The other checks hold for every file.
    EXPECT_EQ(status_of(get(port(), "/main.js", "", "attacker.example:" + std::to_string(port()))),
              403);
    EXPECT_EQ(status_of(get(port(), "/main.js", "Sec-Fetch-Site: cross-site\r\n")), 403);
}

// Opens an event stream, optionally resuming after `last_event_id`.
std::unique_ptr<Client> open_stream(int port, const std::string& token,
                                    const std::string& last_event_id = "") {
    // Held by pointer because a Client owns its socket: a copy would close the same descriptor a
    // second time.
    auto c = std::make_unique<Client>(port);
    c->send("GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\n" + (last_event_id.empty() ? "" : "Last-Event-ID: " + last_event_id + "\r\n") +
            "\r\n");
    return c;
}

TEST_F(WebServerTest, StreamsCarryTheSeqAsTheirIdAndAReconnectingPageTellsItsLastOne) {
    auto c = open_stream(port(), server.token(), "41");
    Item opened = next_item(server);
    ASSERT_EQ(opened.kind, Item::Kind::StreamOpened);
    // The request sent Last-Event-ID, but the name is looked up in lower case.
    const std::string* last = zephyn::find_pair(opened.request.headers, "last-event-id");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, "41");
    // The last argument becomes the event's id: line, which a browser repeats in Last-Event-ID
    // when it reconnects.
    server.send(opened.id, "patch", "{}", "42");
    EXPECT_NE(c->read("data: {}\n\n").find("id: 42\nevent: patch\ndata: {}\n\n"),
              std::string::npos);
}

TEST_F(WebServerTest, AStreamWhoseReaderFallsBehindHoldsNoBacklogAndAsksForAFreshState) {
    auto c = open_stream(port(), server.token());
    Item opened = next_item(server);
    ASSERT_EQ(opened.kind, Item::Kind::StreamOpened);
    // Far more than the socket buffers hold, never read.
    const std::string big(1 << 20, 'x');
    zephyn::HttpServer::Sent sent = zephyn::HttpServer::Sent::Queued;
    // Stops at the first send that is not queued. 64 sends of 1 MiB bound the test: if the server
    // still queues them all, the check below fails.
    for (int i = 0; i < 64 && sent == zephyn::HttpServer::Sent::Queued; ++i)
        sent = server.send(opened.id, "state", big);
    EXPECT_EQ(sent, zephyn::HttpServer::Sent::Behind);
    Item behind = next_item(server);
    EXPECT_EQ(behind.kind, Item::Kind::StreamBehind);
    EXPECT_EQ(behind.id, opened.id);
}

TEST_F(WebServerTest, EventStreamsHaveTheirOwnPlaces) {
    std::vector<std::unique_ptr<Client>> streams;
    for (unsigned i = 0; i < zephyn::web::kStreamLimit; ++i) {
        streams.push_back(open_stream(port(), server.token()));
        // Waiting for each stream to open makes sure that all places are taken before the extra
        // one asks.
        EXPECT_EQ(next_item(server).kind, Item::Kind::StreamOpened);
    }
    auto one_more = open_stream(port(), server.token());
    EXPECT_NE(one_more->read().find("503"), std::string::npos);
    // Slow heads that fill every other place do not close a stream.
    std::vector<std::unique_ptr<Client>> slow;
    // These heads lack the closing blank line, so the server cannot answer them. Twice the
    // connection limit is enough to compete for every ordinary place.
    for (unsigned i = 0; i < 2 * zephyn::web::kConnectionLimit; ++i) {
        slow.push_back(std::make_unique<Client>(port()));
        slow.back()->send("GET / HTTP/1.1\r\n");
    }
    EXPECT_EQ(server.stream_count(), int(zephyn::web::kStreamLimit));
    server.broadcast("state", "{}");
    for (auto& s : streams)
        EXPECT_NE(s->read("event: state\ndata: {}\n\n").find("event: state"), std::string::npos);
}

// 200 clients without a token hold connections open, sending their heads
// a line at a time; the page's own client is answered all the same.
TEST_F(WebServerTest, KeepsAnsweringItsPageWhile200SlowClientsWithoutTheTokenHoldConnections) {
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Client>(port()));
        slow.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                          "\r\n");
    }
    std::atomic<bool> done{false};
    // Plays the main thread, since the test itself is busy as the page's client. It answers
    // requests and drops other items; the 20 ms poll lets it notice `done` soon.
    std::thread main_thread([&] {
        while (!done) {
            Item item;
            while (server.next(item))
                if (item.kind == Item::Kind::Request)
                    server.answer(item.id, zephyn::web::Response{200, "application/json", "{}"});
            pollfd p{server.wake_fd(), POLLIN, 0};
            poll(&p, 1, 20);
        }
    });
    for (int round = 0; round < 5; ++round) {
        // The server may already have dropped some of these connections, so a failed send is
        // accepted here.
        for (auto& s : slow) s->send("X-Slow: 1\r\n", false);
        Client page(port());
        page.send("GET /api/state?" + token_query() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(port()) + "\r\nConnection: close\r\n\r\n");
        // One second is the limit for an answer: a server held up by the slow clients leaves it
        // empty, and the status reads as 0.
        std::string answer = page.read("", std::chrono::seconds(1));
        EXPECT_EQ(status_of(answer), 200) << "round " << round << "\n" << answer;
    }
    // Must come before the join, or the loop in the thread would never end.
    done = true;
    main_thread.join();
}

}  // namespace
