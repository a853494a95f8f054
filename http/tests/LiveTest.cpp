// The engine over real sockets: a scripted server for byte-exact answers, nginx as the origin
// server (also over TLS, with certificates of a private CA the test trusts) and squid as the
// HTTP proxy, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/Ntlm.h"
#include "http/THttpCli.h"
#include "http/TStream.h"
#include "http/UrlHelpers.h"
#include "platform/EventLoop.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopWait.h"
#include "tests/support/Loopback.h"
#include "tests/support/Nginx.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SocksServers.h"
#include "tests/support/Squid.h"
#include "tests/support/StampedFile.h"
#include "tests/support/TestCa.h"

namespace {

using TExchange = TScriptedServer::TExchange;

// Counts events by kind and records their order without the data blocks.
struct TLiveRun {
    THttpCli Cli;
    TMemoryStream Body;
    std::vector<std::string> Events;
    std::vector<std::string> Commands;
    std::vector<int> States;
    int Done = 0;

    TLiveRun() {
        Cli.ReceiveStream = &Body;
        RecordEvents(Cli, Events);
        Cli.OnCommand = [this](THttpCli*, std::string& s) { Commands.push_back(s); };
        Cli.OnStateChange = [this](THttpCli* s) { States.push_back(int(s->State())); };
        Cli.OnRequestDone = [this](THttpCli*, THttpRequest, std::uint16_t e) {
            Events.push_back("rd" + std::to_string(e));
            ++Done;
        };
    }

    // Starts a request and runs the loop until it is done; a hang fails after Seconds.
    bool Go(THttpRequest Type = httpGET, int Seconds = 10) {
        int want = Done + 1;
        Events.clear();
        Commands.clear();
        States.clear();
        Cli.StartRequest(Type);
        TEventLoop& loop = TEventLoop::Current();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
        while (Done < want && std::chrono::steady_clock::now() < deadline) loop.WaitOne(20);
        EXPECT_TRUE(DrainLoop());  // a second report would show up here
        return Done == want;
    }

    std::string Log() const { return JoinEvents(Events); }

    // Goes to Url through the HTTP proxy on 127.0.0.1:Port, as "bob" when a user is wanted.
    void ViaProxy(const std::string& Url, const std::string& Port, bool AsBob = false,
                  const std::string& Password = {}) {
        Cli.URL = Url;
        Cli.Proxy = "127.0.0.1";
        Cli.ProxyPort = Port;
        if (AsBob) Cli.ProxyUsername = "bob";
        Cli.ProxyPassword = Password;
    }
};

std::string RequestLine(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

struct ScriptedCase {
    const char* name;
    const char* version;
    std::vector<TScriptedServer::TConnection> script;
    int status;
    std::string body;
    const char* log;
};

TEST(LiveScripted, ByteExactAnswers) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<std::string> everyByte;
    for (char c : chunked + "5;name=v\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        everyByte.emplace_back(1, c);
    const std::vector<ScriptedCase> cases = {
        {"chunked example",
         "1.1",
         {{{{chunked + "5\r\n", "hello\r\n", "0\r\n\r\n"}, false}}},
         200,
         "hello",
         "hb he db de rd0"},
        {"chunked, every byte apart",
         "1.1",
         {{{everyByte, false}}},
         200,
         "hello world",
         "hb he db de rd0"},
        {"no header at all",
         "1.0",
         {{{{"<html>\r\n<body>x</body>\r\n"}, true}}},
         0,
         "<html><body>x</body>\r\n",
         "hb he db de sc rd0"},
        {"204 without length",
         "1.1",
         {{{{"HTTP/1.1 204 No Content\r\n\r\n"}, false}}},
         204,
         "",
         "hb he rd0"},
        {"body ended by the close",
         "1.0",
         {{{{"HTTP/1.0 200 OK\r\n\r\n", "part one ", "part two"}, true}}},
         200,
         "part one part two",
         "hb he db de sc rd0"},
        {"closed inside the header",
         "1.0",
         {{{{"HTTP/1.0 200 OK\r\nContent-Ty"}, true}}},
         502,
         "",
         "hb he sc rd0"},
        {"relocation on the same connection",
         "1.1",
         {{{{"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 4\r\n\r\n", "gone"}, false},
           {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"}, false}}},
         200,
         "final",
         "hb he db de lc hb he db de rd0"},
        {"absolute relocation to another host name",
         "1.1",
         {{{{"HTTP/1.1 302 Found\r\nLocation: http://localhost:{port}/x\r\nContent-Length: 4\r\n"
             "\r\ngone"},
            false}},
          {{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"}, false}}},
         200,
         "final",
         "hb he db de lc hb he db de rd0"},
        {"relocation on a new connection",
         "1.0",
         {{{{"HTTP/1.0 301 Moved\r\nLocation: ../up.html\r\nContent-Length: 4\r\n\r\n", "gone"},
            true}},
          {{{"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfinal"}, true}}},
         200,
         "final",
         "hb he db de lc hb he db de sc rd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedServer server(c.script);
        TLiveRun run;
        run.Cli.URL = server.Url("/dir/page.html");
        run.Cli.SetRequestVer(c.version);
        ASSERT_TRUE(run.Go()) << run.Log();
        EXPECT_EQ(run.Log(), c.log);
        EXPECT_EQ(run.Cli.StatusCode(), c.status) << run.Cli.ReasonPhrase();
        EXPECT_EQ(run.Body.Data(), c.body);
        EXPECT_EQ(int(server.Requests().size()),
                  int(c.script.size() == 1 ? c.script[0].size() : c.script.size()));
    }
}

TEST(LiveScripted, RelocationRequestLines) {
    TScriptedServer server({{{{"HTTP/1.0 302 Found\r\nLocation: ../up.html\r\n\r\n"}, true}},
                            {{{"HTTP/1.0 200 OK\r\n\r\ndone"}, true}}});
    TLiveRun run;
    run.Cli.URL = server.Url("/a/b/page.html");
    ASSERT_TRUE(run.Go());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(RequestLine(requests[1]), "GET /a/up.html HTTP/1.0");
    EXPECT_EQ(run.Cli.Location(), "http://127.0.0.1/a/up.html");
}

// The scripted server plays the proxy: the request lines show the absolute targets.
TEST(LiveScripted, LocationsThroughAProxy) {
    struct {
        const char* location;
        const char* secondLine;
        const char* host;
    } cases[] = {
        {"/abs/path", "GET http://site.test/abs/path HTTP/1.0", "Host: site.test"},
        {"rel.html", "GET http://site.test/dir/rel.html HTTP/1.0", "Host: site.test"},
        {"http://other.test/x", "GET http://other.test/x HTTP/1.0", "Host: other.test"},
        {"http://other.test:81/x", "GET http://other.test:81/x HTTP/1.0", "Host: other.test:81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        TScriptedServer proxy(
            {{{{std::string("HTTP/1.0 302 Found\r\nLocation: ") + c.location + "\r\n\r\n"}, true}},
             {{{"HTTP/1.0 200 OK\r\n\r\nvia proxy"}, true}}});
        TLiveRun run;
        run.Cli.URL = "http://site.test/dir/page.html";
        run.Cli.Proxy = "127.0.0.1";
        run.Cli.ProxyPort = proxy.Port();
        ASSERT_TRUE(run.Go()) << run.Log();
        EXPECT_EQ(run.Body.Data(), "via proxy");
        auto requests = proxy.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(RequestLine(requests[0]), "GET http://site.test/dir/page.html HTTP/1.0");
        EXPECT_NE(requests[0].find("\r\nHost: site.test\r\n"), std::string::npos);
        EXPECT_EQ(RequestLine(requests[1]), c.secondLine);
        EXPECT_NE(requests[1].find(std::string("\r\n") + c.host + "\r\n"), std::string::npos);
    }
}

TEST(LiveScripted, PostWithContinueThenRelocatedToGet) {
    TScriptedServer server(
        {{{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsent"},
           false,
           "HTTP/1.1 100 Continue\r\n\r\n"},
          {{"HTTP/1.0 303 See Other\r\nLocation: /result\r\nContent-Length: 0\r\n\r\n"}, true}},
         {{{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true}}});
    std::string big(20000, 'p');  // more than two body blocks
    TMemoryStream post(big);
    TLiveRun run;
    run.Cli.URL = server.Url("/form");
    run.Cli.SetRequestVer("1.1");
    run.Cli.SendStream = &post;
    std::vector<int> blocks;
    run.Cli.OnSendData = [&](THttpCli*, const char*, int n) { blocks.push_back(n); };
    ASSERT_TRUE(run.Go(httpPOST)) << run.Log();
    EXPECT_EQ(blocks, (std::vector<int>{8193, 8193, 3614}));
    EXPECT_EQ(run.Log(), "hb he db de rd0");  // one header despite the interim answer
    EXPECT_EQ(run.Body.Data(), "sent");
    EXPECT_EQ(run.Cli.ReceivedHeader().front(), "HTTP/1.1 200 OK");
    EXPECT_EQ(run.Cli.SentCount(), 20000);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].substr(requests[0].size() - 20000), big);

    // A POST answered with a relocation (on the kept connection) is followed with a GET on a
    // new one.
    run.Cli.OnSendData = nullptr;
    TMemoryStream again("k=v");
    run.Cli.SendStream = &again;
    run.Cli.SetRequestVer("1.0");
    run.Body.SetSize(0);
    ASSERT_TRUE(run.Go(httpPOST)) << run.Log();
    EXPECT_EQ(run.Body.Data(), "ok");
    requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(RequestLine(requests[1]), "POST /form HTTP/1.0");
    EXPECT_EQ(RequestLine(requests[2]), "GET /result HTTP/1.0");
    EXPECT_EQ(requests[2].find("Content-Length"), std::string::npos);
}

class LiveNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // /hello.txt, a 302 chain /r1 -> /r2 -> /hello.txt, /private/ behind Basic
        // authentication, and a 404 for anything missing.
        Server = new TNginx;
        Server->Write("html/hello.txt", "hello from nginx");
        Server->Write("html/private/page.txt", "members only");
        Server->Write("users.htpasswd", "alice:{PLAIN}Secret7\n");
        if (!Server->Start({.Server = "location = /r1 { return 302 /r2; }\n"
                                      "location = /r2 { return 302 /hello.txt; }\n"
                                      "location /private/ { auth_basic \"members\"; "
                                      "auth_basic_user_file " +
                                      Server->File("users.htpasswd") + "; }"})) {
            delete Server;
            Server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override { ASSERT_NE(Server, nullptr) << "nginx did not start"; }
    static TNginx* Server;
};
TNginx* LiveNginx::Server = nullptr;

TEST_F(LiveNginx, PlainGetHeadAndMissing) {
    TLiveRun run;
    run.Cli.URL = Server->Url("/hello.txt");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Cli.ContentLength(), 16);
    EXPECT_EQ(run.Body.Data(), "hello from nginx");
    EXPECT_EQ(run.Log(), "hb he db de sc rd0");  // HTTP/1.0: the server closes

    run.Body.SetSize(0);
    ASSERT_TRUE(run.Go(httpHEAD));
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "");
    EXPECT_EQ(run.Log(), "hb he sc rd0");

    // The waiting form, pumping only the socket's messages as on a worker thread.
    run.Cli.SetMultiThreaded(true);
    run.Body.SetSize(0);
    run.Cli.RunRequest(httpGET);
    while (TEventLoop::Current().ProcessPending()) {
    }  // OnRequestDone is still queued when the wait ends at Idle
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "hello from nginx");
    EXPECT_TRUE(run.Cli.Socket()->MultiThreaded());
    run.Cli.SetMultiThreaded(false);

    run.Cli.URL = Server->Url("/missing");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Cli.StatusCode(), 404);

    try {
        run.Cli.RunRequest(httpGET);
        ADD_FAILURE() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.HttpErrorCode, 404);
        EXPECT_EQ(std::string(e.what()), "Not Found");
    }
}

TEST_F(LiveNginx, KeepAliveReusesTheConnection) {
    TLiveRun run;
    run.Cli.SetRequestVer("1.1");
    run.Cli.URL = Server->Url("/hello.txt");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.States.front(), int(EngineState::Starting));
    EXPECT_EQ(run.Cli.Socket()->State(), wsConnected);
    ASSERT_TRUE(run.Go());
    // Connected, AwaitingHeader, ReceivingBody, BodyComplete, Idle: no lookup, no connect.
    EXPECT_EQ(run.States, (std::vector<int>{2, 5, 6, 7, 0}));
    EXPECT_EQ(run.Log(), "hb he db de rd0");
    EXPECT_EQ(run.Body.Data(), "hello from nginxhello from nginx");
}

TEST_F(LiveNginx, RelocationChainAndRange) {
    TLiveRun run;
    run.Cli.URL = Server->Url("/r1");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "hello from nginx");  // the 302 bodies are trimmed
    EXPECT_EQ(run.Cli.Location(), "http://127.0.0.1/hello.txt");
    EXPECT_EQ(run.Cli.DocumentName(), "hello.txt");
    EXPECT_EQ(run.Cli.AcceptRanges(), "bytes");
    int changes = 0;
    for (const std::string& e : run.Events) changes += e == "lc";
    EXPECT_EQ(changes, 2);

    run.Body.SetSize(0);
    run.Cli.URL = Server->Url("/hello.txt");
    run.Cli.ContentRangeBegin = "2";
    run.Cli.ContentRangeEnd = "5";
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Cli.StatusCode(), 206);
    EXPECT_EQ(run.Body.Data(), "llo ");
    EXPECT_EQ(run.Cli.ContentRangeBegin, "2");
    EXPECT_EQ(run.Cli.ContentRangeEnd, "5");
}

TEST_F(LiveNginx, ThroughSquid) {
    TSquid squid;
    ASSERT_TRUE(squid.Start()) << "squid did not start";
    TLiveRun run;
    run.ViaProxy(Server->Url("/hello.txt"), squid.Port());
    ASSERT_TRUE(run.Go()) << run.Log();
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "hello from nginx");
    ASSERT_FALSE(run.Commands.empty());
    EXPECT_EQ(run.Commands[0], "GET " + Server->Url("/hello.txt") + " HTTP/1.0");
    const std::string host = "Host: 127.0.0.1:" + Server->Port();
    EXPECT_NE(std::find(run.Commands.begin(), run.Commands.end(), host), run.Commands.end());
    EXPECT_EQ(run.Cli.ConnectPort(), squid.Port());
}

// Requests sent, counted by their request lines.
int RequestsSent(const TLiveRun& Run) {
    return static_cast<int>(std::count_if(
        Run.Commands.begin(), Run.Commands.end(),
        [](const auto& c) { return c.rfind("GET ", 0) == 0 || c.rfind("POST ", 0) == 0; }));
}

bool Sent(const TLiveRun& Run, const std::string& Line) {
    return std::find(Run.Commands.begin(), Run.Commands.end(), Line) != Run.Commands.end();
}

TEST_F(LiveNginx, ServerBasicFromTheAddress) {
    struct Row {
        std::string credentials;
        int status;
        std::string body;
    } rows[] = {{"alice:Secret7", 200, "members only"}, {"alice:wrong", 401, ""}};
    for (const Row& row : rows) {
        TLiveRun run;
        run.Cli.URL =
            "http://" + row.credentials + "@127.0.0.1:" + Server->Port() + "/private/page.txt";
        ASSERT_TRUE(run.Go()) << run.Log();
        EXPECT_EQ(run.Cli.StatusCode(), row.status) << row.credentials;
        if (row.status == 200) {
            EXPECT_EQ(run.Body.Data(), row.body);
        }
        EXPECT_EQ(RequestsSent(run), 2) << row.credentials;  // one retry, never more
        EXPECT_TRUE(Sent(run, "Authorization: Basic " + EncodeBase64(row.credentials)));
    }
}

TEST_F(LiveNginx, ProxyBasicThroughSquid) {
    TSquid squid;
    // "Secret7" hashed as htpasswd -1 would.
    ASSERT_TRUE(squid.Start(SquidBasicAuth(squid, "bob:$1$sorlen12$O0nekokeS4PwvzI1ueeQh/\n")))
        << squid.CacheLog();
    for (const std::string password : {"Secret7", "wrong"}) {
        TLiveRun run;
        run.ViaProxy(Server->Url("/hello.txt"), squid.Port(), true, password);
        ASSERT_TRUE(run.Go()) << run.Log();
        EXPECT_EQ(run.Cli.StatusCode(), password == "Secret7" ? 200 : 407);
        if (password == "Secret7") {
            EXPECT_EQ(run.Body.Data(), "hello from nginx");
        }
        EXPECT_EQ(RequestsSent(run), 2) << password;
        EXPECT_TRUE(Sent(run, "Proxy-Authorization: Basic " + EncodeBase64("bob:" + password)));
    }
}

TEST_F(LiveNginx, ProxyNtlmOverOneConnection) {
    TSquid squid;
    ASSERT_TRUE(squid.Start(SquidNtlmAuth())) << squid.CacheLog();
    TLiveRun run;
    run.ViaProxy(Server->Url("/hello.txt"), squid.Port(), true, "Secret7");
    ASSERT_TRUE(run.Go()) << run.Log();
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "hello from nginx");
    EXPECT_EQ(RequestsSent(run), 3);
    // The plain HTTP/1.0 request's connection closes with its 407; the negotiate and the
    // authenticate message then share the next one, which asks to be kept.
    EXPECT_EQ(std::count(run.States.begin(), run.States.end(), int(EngineState::Resolving)), 2)
        << "the NTLM legs must share one connection";

    EXPECT_TRUE(Sent(run, "Proxy-Connection: Keep-alive"));

    // A POST sends no body with the negotiate message (nginx refuses POST to a file: 405).
    TMemoryStream post("k=v");
    TLiveRun poster;
    poster.ViaProxy(Server->Url("/hello.txt"), squid.Port(), true, "Secret7");
    poster.Cli.SendStream = &post;
    ASSERT_TRUE(poster.Go(httpPOST)) << poster.Log();
    EXPECT_EQ(poster.Cli.StatusCode(), 405);
    EXPECT_EQ(RequestsSent(poster), 3);
    const auto negotiate = std::find(poster.Commands.begin(), poster.Commands.end(),
                                     "Proxy-Authorization: NTLM " + BuildNtlmNegotiate());
    ASSERT_NE(negotiate, poster.Commands.end());
    EXPECT_EQ(*(negotiate - 1), "Content-Length: 0");
}

TEST(LiveFailures, RefusedLookupAndHttps) {
    // reason: the whole text, or before a final '*' its beginning (the rest not empty).
    // error: the request error, or -1 when not checked.
    const TRefusedPort refused;
    const struct {
        std::string url;
        int status;
        std::string reason;
        int error;
    } cases[] = {
        {"http://127.0.0.1:" + refused.Port() + "/", 404, "Connection refused (Error #10061)",
         10061},
        // A label over 63 bytes is refused by the resolver library itself: no network needed.
        {"http://" + std::string(64, 'x') + ".invalid/", 404,
         "can't resolve hostname to IP address", -1},
        {"http://127.0.0.1:nonsense/", 404, "can't connect: *", -1},
        {"http:///x", 404, "*", -1},
        {"ftp://127.0.0.1/", 501, "Protocol \"ftp\" not implemented", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TLiveRun run;
        run.Cli.URL = c.url;
        ASSERT_TRUE(run.Go());
        EXPECT_EQ(run.Cli.StatusCode(), c.status);
        const std::string& reason = run.Cli.ReasonPhrase();
        if (c.reason.ends_with('*')) {
            EXPECT_TRUE(!reason.empty() &&
                        reason.starts_with(c.reason.substr(0, c.reason.size() - 1)))
                << reason;
        } else {
            EXPECT_EQ(reason, c.reason);
        }
        if (c.error >= 0) {
            EXPECT_EQ(run.Cli.RequestError(), c.error);
        }
        EXPECT_EQ(run.Cli.SecureFailure(), "");
    }

    // Abort while the name is being looked up on the helper thread, and from the state event
    // that announces the lookup (before it has started): either way the request ends once.
    for (bool fromEvent : {false, true}) {
        SCOPED_TRACE(fromEvent ? "from OnStateChange" : "while looking up");
        TLiveRun aborted;
        aborted.Cli.URL = "http://localhost:1/";
        if (fromEvent) {
            aborted.Cli.OnStateChange = [](THttpCli* s) {
                if (s->State() == EngineState::Resolving) s->Abort();
            };
            ASSERT_TRUE(aborted.Go());
        } else {
            const int threads = ThreadCount();
            aborted.Cli.StartRequest(httpGET);
            ASSERT_EQ(aborted.Cli.State(), EngineState::Resolving);
            aborted.Cli.Abort();
            // Once the lookup thread has ended its answer is queued: it must not revive it.
            ThreadsBackTo(threads, 3000);  // bounded: a sanitizer's own thread may keep it up
            EXPECT_TRUE(DrainLoop());
        }
        EXPECT_EQ(aborted.Log(), "sc rd3");
        EXPECT_EQ(aborted.Done, 1);
        EXPECT_EQ(aborted.Cli.StatusCode(), 404);
        EXPECT_EQ(aborted.Cli.ReasonPhrase(), "Connection aborted on request");
    }
}

// TLS: GET, HEAD, chunked and a kept connection, direct and through SOCKS; relocations between
// the schemes with credentials kept to their own host; refusals that end the request with their
// reason; a large body byte-equal (bench_tls_receive does the same with a gibibyte).
class HttpsLive : public ::testing::Test {
protected:
    // Enough for a thousand TLS records and many turns of the engine's buffers.
    static constexpr std::int64_t kLargeBody = std::int64_t(16) << 20;
    static void SetUpTestSuite() {
        Ca = new TTestCa();
        Trust = new TTrustedCa(Ca->CaFile());
        Server = new TNginx;
        Server->Write("html/hello.txt", "hello over tls");
        // Run through the include filter, it loses its length and comes chunked to HTTP/1.1.
        Server->Write("html/chunked/page.html", ChunkedPage());
        if (!Ca->Ok() || !WriteStampedFile(Server->File("html/large.bin"), kLargeBody) ||
            !Server->Start({.Server = NginxTlsLines(Ca->Issue("IP:127.0.0.1")) +
                                      "location = /r1 { return 302 /hello.txt; }\n"
                                      "location /chunked/ { ssi on; }\n",
                            .ListenOptions = " ssl"})) {
            delete Server;
            Server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete Server;
        delete Trust;
        delete Ca;
    }
    void SetUp() override { ASSERT_NE(Server, nullptr) << "nginx did not start"; }
    static std::string Url(const std::string& Path) {
        return "https://127.0.0.1:" + Server->Port() + Path;
    }
    static std::string ChunkedPage() {
        std::string page;
        for (int i = 0; page.size() < 100000; ++i) page += "line " + std::to_string(i) + "\n";
        return page;
    }
    static TTestCa* Ca;
    static TTrustedCa* Trust;
    static TNginx* Server;
};
TTestCa* HttpsLive::Ca = nullptr;
TTrustedCa* HttpsLive::Trust = nullptr;
TNginx* HttpsLive::Server = nullptr;

TEST_F(HttpsLive, GetHeadChunkedAndAKeptConnectionDirectAndThroughSocks) {
    TDante dante;
    ASSERT_TRUE(dante.Start()) << dante.Log();
    for (const std::string level : {"", "5", "4"}) {
        SCOPED_TRACE(level.empty() ? "direct" : "SOCKS " + level);
        TLiveRun run;
        if (!level.empty()) {
            run.Cli.SocksServer = "127.0.0.1";
            run.Cli.SocksPort = dante.Port();
            run.Cli.SocksLevel = level;
        }
        run.Cli.URL = Url("/hello.txt");
        ASSERT_TRUE(run.Go());
        EXPECT_EQ(run.Cli.StatusCode(), 200) << run.Cli.ReasonPhrase();
        EXPECT_EQ(run.Body.Data(), "hello over tls");
        EXPECT_EQ(run.Log(), "hb he db de sc rd0");

        run.Body.SetSize(0);
        ASSERT_TRUE(run.Go(httpHEAD));
        EXPECT_EQ(run.Cli.StatusCode(), 200);
        EXPECT_EQ(run.Body.Data(), "");

        run.Cli.SetRequestVer("1.1");
        run.Cli.URL = Url("/r1");
        run.Body.SetSize(0);
        ASSERT_TRUE(run.Go());
        EXPECT_EQ(run.Body.Data(), "hello over tls");
        EXPECT_EQ(run.Cli.Location(), "https://127.0.0.1/hello.txt");
        run.Cli.URL = Url("/chunked/page.html");
        run.Body.SetSize(0);
        ASSERT_TRUE(run.Go());
        // Connected, AwaitingHeader, ReceivingBody, BodyComplete, Idle: the TLS session is
        // reused.
        EXPECT_EQ(run.States, (std::vector<int>{2, 5, 6, 7, 0}));
        EXPECT_EQ(run.Cli.BodyFraming(), TBodyFraming::Chunked);
        EXPECT_TRUE(run.Body.Data() == ChunkedPage()) << run.Body.Data().size() << " bytes";
    }
}

TEST_F(HttpsLive, ALargeBodyComesThroughByteEqual) {
    TCompareStream compare(Server->File("html/large.bin"));
    TLiveRun run;
    run.Cli.ReceiveStream = &compare;
    run.Cli.URL = Url("/large.bin");
    ASSERT_TRUE(run.Go(httpGET, 60));
    EXPECT_EQ(run.Cli.StatusCode(), 200) << run.Cli.ReasonPhrase();
    EXPECT_EQ(compare.Written, kLargeBody);
    EXPECT_FALSE(compare.Differs);
}

TEST_F(HttpsLive, RelocationsCrossSchemesAndCredentialsStayWithTheirHost) {
    // http -> https (naming credentials for itself) -> http, where the server asks for a
    // password: the https host's must not be offered there.
    TScriptedServer last({{TScriptedServer::TExchange(
        {"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
         "Content-Length: 0\r\n\r\n"},
        true)}});
    TNginx tls;
    ASSERT_TRUE(tls.Start({.Server = NginxTlsLines(Ca->Issue("IP:127.0.0.1")) +
                                     "location = /back { return 302 http://127.0.0.1:" +
                                     last.Port() + "/landing; }\n",
                           .ListenOptions = " ssl"}))
        << tls.ErrorLog();
    TNginx plain;
    ASSERT_TRUE(plain.Start(
        {.Server = "location = /go { return 302 https://alice:Secret7@127.0.0.1:" + tls.Port() +
                   "/back; }\n"}))
        << plain.ErrorLog();

    TLiveRun run;
    run.Cli.URL = plain.Url("/go");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Cli.StatusCode(), 401);
    ASSERT_EQ(last.Requests().size(), 1u);
    EXPECT_EQ(last.Requests()[0].rfind("GET /landing HTTP/1.0\r\n", 0), 0u) << last.Requests()[0];
    EXPECT_EQ(last.Requests()[0].find("Authorization"), std::string::npos);
}

TEST_F(HttpsLive, RefusalsEndTheRequestWithTheirReason) {
    TNginx expired;
    ASSERT_TRUE(expired.Start(
        {.Server = NginxTlsLines(Ca->Issue("IP:127.0.0.1", -1)), .ListenOptions = " ssl"}));
    TNginx plain;
    ASSERT_TRUE(plain.Start());
    // A hundred certificates from the server: longer than any chain the program follows.
    TNginx longChain;
    ASSERT_TRUE(longChain.Start(
        {.Server = NginxTlsLines(Ca->IssueChain("IP:127.0.0.1", 99)), .ListenOptions = " ssl"}))
        << longChain.ErrorLog();
    struct Row {
        std::string Url;
        std::string Proxy;
        int Status;
        std::string ReasonStart;
        int Error;
    };
    const Row rows[] = {
        {"https://127.0.0.1:" + expired.Port() + "/", "", 404, "certificate expired",
         sslCertificateExpired},
        {"https://127.0.0.1:" + longChain.Port() + "/", "", 404,
         "certificate not trusted (certificate chain too long)", sslCertificateUntrusted},
        // nginx is no proxy: it answers the CONNECT with a 400.
        {Url("/hello.txt"), "127.0.0.1", 400, "Proxy refused CONNECT: HTTP/1.1 400", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Url);
        TLiveRun run;
        run.Cli.URL = row.Url;
        run.Cli.Proxy = row.Proxy;
        run.Cli.ProxyPort = plain.Port();
        ASSERT_TRUE(run.Go());
        EXPECT_EQ(run.Cli.StatusCode(), row.Status);
        EXPECT_EQ(run.Cli.ReasonPhrase().rfind(row.ReasonStart, 0), 0u) << run.Cli.ReasonPhrase();
        EXPECT_EQ(run.Cli.SecureFailure(), run.Cli.ReasonPhrase());
        if (row.Error != 0) {
            EXPECT_EQ(run.Cli.RequestError(), row.Error);
            EXPECT_NE(run.Cli.ReasonPhrase().find("(Error #" + std::to_string(row.Error) + ")"),
                      std::string::npos);
        }
    }
}

TEST_F(HttpsLive, ARenegotiatingServerEndsTheRequestClearly) {
    // Part of a body that runs to the close, then a new handshake asked for: the program
    // refuses it, the server gives up with an alert and closes, and the body must not pass for
    // complete, whether the close is seen with the alert or after it.
    const TTestCert cert = Ca->Issue("IP:127.0.0.1");
    std::atomic<bool> refused = false;
    TScriptedServer peer([&](int Fd) {
        {
            TTlsServerSide tls(Fd, cert);
            if (!tls.ReadHeader().empty() && tls.Write("HTTP/1.0 200 OK\r\n\r\nhello"))
                refused = !tls.Renegotiate();
        }
        close(Fd);
    });
    TLiveRun run;
    run.Cli.URL = "https://127.0.0.1:" + peer.Port() + "/";
    ASSERT_TRUE(run.Go());
    EXPECT_TRUE(PollUntil([&] { return refused.load(); }, 10000));
    EXPECT_EQ(run.Cli.StatusCode(), 502);
    EXPECT_EQ(run.Cli.ReasonPhrase(), "Connection closed before the whole body arrived (Error #" +
                                          std::to_string(sslProtocolError) + ")");
    EXPECT_EQ(run.Body.Data(), "hello");
}

TEST_F(HttpsLive, ThroughASquidTunnel) {
    TSquid open;
    ASSERT_TRUE(open.Start()) << open.CacheLog();
    TSquid guarded;
    ASSERT_TRUE(guarded.Start(SquidBasicAuth(guarded, "bob:$1$sorlen12$O0nekokeS4PwvzI1ueeQh/\n")))
        << guarded.CacheLog();
    TSquid ntlm;
    ASSERT_TRUE(ntlm.Start(SquidNtlmAuth())) << ntlm.CacheLog();
    struct Row {
        const char* Name;
        const TSquid& Proxy;
        std::string Password;
        int Status;
    };
    const Row rows[] = {
        {"no authentication", open, "", 200},
        {"Basic", guarded, "Secret7", 200},
        {"Basic, wrong password", guarded, "wrong", 407},
        {"Basic, no password", guarded, "", 407},
        // Its helper accepts only when the three legs shared one connection.
        {"NTLM", ntlm, "Secret7", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TLiveRun run;
        run.Cli.SetRequestVer("1.1");
        run.ViaProxy(Url("/r1"), row.Proxy.Port(), true, row.Password);
        ASSERT_TRUE(run.Go()) << run.Log();
        EXPECT_EQ(run.Cli.StatusCode(), row.Status) << run.Cli.ReasonPhrase();
        EXPECT_EQ(std::count(run.States.begin(), run.States.end(), int(EngineState::Resolving)), 1)
            << "every leg on the one proxy connection";
        if (row.Status != 200) {
            EXPECT_EQ(run.Cli.ReasonPhrase().rfind("Proxy refused CONNECT: HTTP/1.1 407", 0), 0u)
                << run.Cli.ReasonPhrase();
            if (!row.Password.empty()) continue;
            // The proxy kept its connection after the refusal: the next request starts there.
            run.Cli.ProxyPassword = "Secret7";
            ASSERT_TRUE(run.Go()) << run.Log();
            EXPECT_EQ(run.Cli.StatusCode(), 200) << run.Cli.ReasonPhrase();
            EXPECT_EQ(std::count(run.States.begin(), run.States.end(), int(EngineState::Resolving)),
                      0);
            continue;
        }
        // The relocation and a second request both went through the one tunnel.
        EXPECT_EQ(run.Body.Data(), "hello over tls");
        run.Cli.URL = Url("/hello.txt");
        run.Body.SetSize(0);
        ASSERT_TRUE(run.Go());
        EXPECT_EQ(run.States, (std::vector<int>{2, 5, 6, 7, 0}));
        EXPECT_EQ(run.Body.Data(), "hello over tls");
    }
}

}  // namespace
