// The browser backend's web server: who may talk to it, what every answer
// carries, and the hand-off of requests and events to the main thread.
#include "view/web_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using zephyn::web::Item;
using zephyn::web::Server;

// A raw HTTP/1.1 exchange, so that any Host or Origin can be sent.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect";
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), 0), ssize_t(text.size())); }
    // Reads until `until` appears (or the peer closes, for ""), at most 10 s.
    std::string read(const std::string& until = "") {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!until.empty() && got_.find(until) != std::string::npos) break;
            pollfd p{fd_, POLLIN, 0};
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

std::string get(int port, const std::string& target, const std::string& extra_headers = "",
                const std::string& host = "") {
    Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n");
    return c.read();
}

int status_of(const std::string& response) {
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
        pollfd p{server.wake_fd(), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return item;
}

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
    Server other;
    other.start();
    EXPECT_NE(other.token(), server.token());
}

TEST_F(WebServerTest, RefusesRequestsWithoutTokenOrFromElsewhere) {
    const std::string p = std::to_string(port());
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
        EXPECT_NE(response.find("refused: " + c.reason), std::string::npos) << c.what << "\n" << response;
    }
    // The token also counts as a header, and localhost is this server too.
    EXPECT_EQ(status_of(get(port(), "/", "X-Zephyn-Token: " + server.token() + "\r\n")), 200);
    EXPECT_EQ(status_of(get(port(), "/?" + token_query(), "Origin: http://localhost:" + p + "\r\n",
                            "localhost:" + p)),
              200);
}

TEST_F(WebServerTest, EveryAnswerCarriesAPolicyThatAllowsOnlyThePagesOwnScripts) {
    for (const std::string& target : {"/?" + token_query(), "/main.js?" + token_query(), "/nothing?" + token_query(),
                                      std::string("/")}) {
        std::string response = get(port(), target);
        EXPECT_NE(response.find("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                "frame-ancestors 'none'\r\n"),
                  std::string::npos)
            << target << "\n" << response;
        EXPECT_NE(response.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << target;
        EXPECT_NE(response.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << target;
    }
}

TEST_F(WebServerTest, ServesThePageWithItsTokenAndItsOwnFiles) {
    std::string page = get(port(), "/?" + token_query());
    EXPECT_EQ(status_of(page), 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find("main.js?token=" + server.token()), std::string::npos);
    EXPECT_EQ(page.find("{{token}}"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
    EXPECT_NE(get(port(), "/main.js?" + token_query()).find("Content-Type: text/javascript"), std::string::npos);
    EXPECT_EQ(status_of(get(port(), "/nothing?" + token_query())), 404);
    // Scripts and styles hold no secret: modules import each other without
    // the token. The Host check still holds for them.
    EXPECT_EQ(status_of(get(port(), "/model.js")), 200);
    EXPECT_EQ(status_of(get(port(), "/style.css")), 200);
    EXPECT_EQ(status_of(get(port(), "/model.js", "", "attacker.example:" + std::to_string(port()))), 403);
    EXPECT_EQ(status_of(get(port(), "/nothing")), 403);
}

TEST_F(WebServerTest, HandsRequestsToTheMainThreadAndSendsBackItsAnswer) {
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
    server.answer(item.id, zephyn::web::Response{200, "application/json", "{\"ok\":true}"});
    std::string response = reply.get();
    EXPECT_EQ(status_of(response), 200);
    EXPECT_NE(response.find("{\"ok\":true}"), std::string::npos);
}

TEST_F(WebServerTest, WaitingRequestsGet503WhenTheServerStops) {
    auto reply = std::async(std::launch::async, [this] { return get(port(), "/api/tree?" + token_query()); });
    Item item = next_item(server);
    ASSERT_EQ(item.kind, Item::Kind::Request);
    server.stop();
    EXPECT_EQ(status_of(reply.get()), 503);
}

TEST_F(WebServerTest, StreamsCarryEventsAndTheirEndIsReported) {
    Client c(port());
    c.send("GET /events?" + token_query() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n");
    EXPECT_LT(server.seconds_without_streams(), 0) << "no page has come yet";
    Item opened = next_item(server);
    ASSERT_EQ(opened.kind, Item::Kind::StreamOpened);
    EXPECT_LT(server.seconds_without_streams(), 0) << "a page is open";
    EXPECT_EQ(server.stream_count(), 1);
    server.send(opened.id, "tree", "{\"a\":1}\n{\"b\":2}");
    server.broadcast("change", "{}");
    std::string got = c.read("event: change\ndata: {}\n\n");
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
    EXPECT_NE(got.find("event: tree\ndata: {\"a\":1}\ndata: {\"b\":2}\n\n"), std::string::npos) << got;
    c.close();
    Item closed = next_item(server);
    EXPECT_EQ(closed.kind, Item::Kind::StreamClosed);
    EXPECT_EQ(closed.id, opened.id);
    EXPECT_EQ(server.stream_count(), 0);
    EXPECT_GE(server.seconds_without_streams(), 0);
}

TEST(WebFolderListing, ListsFoldersFirstThenFilesByName) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "zephyn-web-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    fs::create_directory(dir / "b.zpplugin");
    fs::create_directory(dir / "A");
    std::ofstream(dir / "c \"quoted\".txt") << "x";
    std::ofstream(dir / "a.txt") << "x";
    EXPECT_EQ(zephyn::web::list_folder_json(dir.string() + "/"),
              "{\"path\":\"" + dir.string() + "\",\"parent\":\"" + dir.parent_path().string() +
                  "\",\"entries\":[{\"name\":\"A\",\"dir\":true},{\"name\":\"b.zpplugin\",\"dir\":true},"
                  "{\"name\":\"a.txt\",\"dir\":false},{\"name\":\"c \\\"quoted\\\".txt\",\"dir\":false}]}");
    EXPECT_EQ(zephyn::web::list_folder_json((dir / "missing").string()),
              "{\"path\":\"" + (dir / "missing").string() + "\",\"error\":\"No such file or directory\"}");
    EXPECT_EQ(zephyn::web::list_folder_json("relative"), "{\"path\":\"relative\",\"error\":\"an absolute path is needed\"}");
    EXPECT_EQ(zephyn::web::list_folder_json("/").find("\"parent\":null"), 12u);
    fs::remove_all(dir);
}

}  // namespace
