// The engine over TLS against nginx with certificates of a private CA the test trusts: GET, HEAD
// and a kept connection, relocations between the schemes with credentials kept to their own
// host, and refusals that end the request with their reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/THttpCli.h"
#include "http/TStream.h"
#include "platform/EventLoop.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/Nginx.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCa.h"

namespace {

struct THttpsRun {
    THttpCli Cli;
    TMemoryStream Body;
    std::vector<std::string> Events;
    std::vector<int> States;
    int Done = 0;

    THttpsRun() {
        Cli.ReceiveStream = &Body;
        RecordEvents(Cli, Events);
        Cli.OnStateChange = [this](THttpCli* s) { States.push_back(int(s->State())); };
        Cli.OnRequestDone = [this](THttpCli*, THttpRequest, std::uint16_t e) {
            Events.push_back("rd" + std::to_string(e));
            ++Done;
        };
    }
    bool Go(THttpRequest Type = httpGET) {
        int want = Done + 1;
        Events.clear();
        States.clear();
        Body.SetSize(0);
        Cli.StartRequest(Type);
        TEventLoop& loop = TEventLoop::Current();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Done < want && std::chrono::steady_clock::now() < deadline) loop.WaitOne(20);
        return Done == want;
    }
    std::string Log() const { return JoinEvents(Events); }
};

class HttpsLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Ca = new TTestCa();
        Trust = new TTrustedCa(Ca->CaFile());
        Server = new TNginx;
        Server->Write("html/hello.txt", "hello over tls");
        if (!Ca->Ok() || !Server->Start({.Server = NginxTlsLines(Ca->Issue("IP:127.0.0.1")) +
                                                   "location = /r1 { return 302 /hello.txt; }\n",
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
    static TTestCa* Ca;
    static TTrustedCa* Trust;
    static TNginx* Server;
};
TTestCa* HttpsLive::Ca = nullptr;
TTrustedCa* HttpsLive::Trust = nullptr;
TNginx* HttpsLive::Server = nullptr;

TEST_F(HttpsLive, GetHeadAndAKeptConnection) {
    THttpsRun run;
    run.Cli.URL = Url("/hello.txt");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Cli.StatusCode(), 200) << run.Cli.ReasonPhrase();
    EXPECT_EQ(run.Body.Data(), "hello over tls");
    EXPECT_EQ(run.Log(), "hb he db de sc rd0");

    ASSERT_TRUE(run.Go(httpHEAD));
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "");

    run.Cli.SetRequestVer("1.1");
    run.Cli.URL = Url("/r1");
    ASSERT_TRUE(run.Go());
    EXPECT_EQ(run.Body.Data(), "hello over tls");
    EXPECT_EQ(run.Cli.Location(), "https://127.0.0.1/hello.txt");
    run.Cli.URL = Url("/hello.txt");
    ASSERT_TRUE(run.Go());
    // Connected, AwaitingHeader, ReceivingBody, BodyComplete, Idle: the TLS session is reused.
    EXPECT_EQ(run.States, (std::vector<int>{2, 5, 6, 7, 0}));
    EXPECT_EQ(run.Body.Data(), "hello over tls");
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

    THttpsRun run;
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
        {"https://127.0.0.1:" + plain.Port() + "/", "", 404, "TLS handshake failed",
         sslHandshakeFailed},
        {Url("/hello.txt"), "127.0.0.1", 501, "https through an HTTP proxy not implemented", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Url);
        THttpsRun run;
        run.Cli.URL = row.Url;
        run.Cli.Proxy = row.Proxy;
        run.Cli.ProxyPort = plain.Port();
        ASSERT_TRUE(run.Go());
        EXPECT_EQ(run.Cli.StatusCode(), row.Status);
        EXPECT_EQ(run.Cli.ReasonPhrase().rfind(row.ReasonStart, 0), 0u) << run.Cli.ReasonPhrase();
        if (row.Error != 0) {
            EXPECT_EQ(run.Cli.RequestError(), row.Error);
            EXPECT_NE(run.Cli.ReasonPhrase().find("(Error #" + std::to_string(row.Error) + ")"),
                      std::string::npos);
        }
    }
}

}  // namespace
