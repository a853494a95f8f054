// Basic and NTLM exchanges against the scripted socket: the exact request bytes of every leg,
// the machines' states between legs, refusals that end with the peer's answer, peers that
// never stop asking, and credentials that must not follow a relocation elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/Ntlm.h"
#include "http/UrlHelpers.h"
#include "tests/support/EngineHarness.h"

namespace {

// A challenge from "SERVER" with the server challenge 0123456789abcdef.
const char* const kChallengeText =
    "TlRMTVNTUAACAAAABgAGADAAAAAFggAAASNFZ4mrze8AAAAAAAAAAAAAAAA2AAAAU0VSVkVS";
const TNtlmChallenge kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TScriptedAnswer Refusal(int Status, const std::string& Challenge, const std::string& Body = "") {
    const std::string field = Status == 407 ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
    return {{"HTTP/1.1 " + std::to_string(Status) + " Ask\r\n" + field + Challenge +
             "\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(Body.size()) +
             "\r\n\r\n" + Body},
            false};
}
const TScriptedAnswer kOk = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false};

// The request headers sent, in order, each body skipped by its Content-Length.
std::vector<std::string> Headers(const std::string& Sent) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < Sent.size();) {
        const std::size_t end = Sent.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        out.push_back(Sent.substr(at, end + 4 - at));
        at = end + 4;
        const std::size_t length = out.back().find("Content-Length: ");
        if (length != std::string::npos) at += std::stoul(out.back().substr(length + 16));
    }
    return out;
}

std::string HostName() {
    try {
        return LocalHostName();
    } catch (const std::exception&) {
        return "";
    }
}

TEST(ServerNtlm, ThreeLegsOnOneConnection) {
    TEngineRun run(
        {Refusal(401, "NTLM", "nope"), Refusal(401, "NTLM " + std::string(kChallengeText)), kOk});
    run.Cli.URL = "http://alice:Password@example.test/doc";
    std::vector<int> states;
    run.Cli.OnRequestHeaderBegin = [&](THttpCli*) { states.push_back(run.Cli.AuthNTLMState); };
    ASSERT_TRUE(run.Go()) << run.Log();
    const std::string get =
        "GET /doc HTTP/1.0\r\nAccept: image/gif, image/x-xbitmap, "
        "image/jpeg, image/pjpeg, */*\r\n";
    const std::string agent =
        "User-Agent: Mozilla/4.0 (compatible; Orvo)\r\nHost: example.test\r\n";
    const std::string kept = get + "Connection: Keep-alive\r\n" + agent;
    EXPECT_EQ(run.Cli.Feed()->Sent,
              get + agent + "\r\n" + kept +
                  "Authorization: NTLM TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n" +
                  kept + "Authorization: NTLM " +
                  BuildNtlmAuthenticate("", HostName(), "alice", "Password", kChallenge) +
                  "\r\n\r\n");
    EXPECT_EQ(states, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(run.Cli.AuthNTLMState, 4);
    EXPECT_EQ(run.Cli.Feed()->Connects, 1);
    EXPECT_EQ(run.Cli.StatusCode(), 200);
    EXPECT_EQ(run.Body.Data(), "ok");  // the refusal's body was taken back out
    EXPECT_EQ(run.Done, 1);
}

TEST(ServerNtlm, RefusedAuthenticateEndsWithThat401) {
    TEngineRun run({Refusal(401, "NTLM"), Refusal(401, "NTLM " + std::string(kChallengeText)),
                    Refusal(401, "NTLM", "denied")});
    run.Cli.URL = "http://alice:wrong@example.test/doc";
    ASSERT_TRUE(run.Go()) << run.Log();
    EXPECT_EQ(run.Cli.StatusCode(), 401);
    EXPECT_EQ(run.Body.Data(), "denied");
    EXPECT_EQ(run.Cli.AuthNTLMState, 0);
    EXPECT_EQ(Headers(run.Cli.Feed()->Sent).size(), 3u);
}

TEST(ServerNtlm, PostSendsNoBodyWithTheNegotiateMessage) {
    TMemoryStream post("k=v&x=y");
    TEngineRun run(
        {Refusal(401, "NTLM"), Refusal(401, "NTLM " + std::string(kChallengeText)), kOk});
    run.Cli.URL = "http://alice:Password@example.test/form";
    run.Cli.SetRequestVer("1.1");
    run.Cli.SendStream = &post;
    ASSERT_TRUE(run.Go(httpPOST)) << run.Log();
    const std::string& sent = run.Cli.Feed()->Sent;
    const std::vector<std::string> headers = Headers(sent);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_NE(headers[1].find("Content-Length: 0\r\nAuthorization: NTLM TlRM"), std::string::npos);
    EXPECT_EQ(headers[1].find("Connection:"), std::string::npos);  // 1.1 keeps it anyway
    EXPECT_NE(headers[2].find("Content-Length: 7\r\n"), std::string::npos);
    // The body went with the first and the last leg only.
    EXPECT_EQ(sent.substr(sent.size() - 7), "k=v&x=y");
    EXPECT_EQ(sent.find(headers[1]) + headers[1].size(), sent.find(headers[2]));
}

struct BasicCase {
    const char* what;
    std::string url;
    std::vector<TScriptedAnswer> script;
    int status;
    std::vector<std::string> authorization;  // per request, empty: no such line
};

std::string AuthorizationOf(const std::string& Header) {
    const std::size_t at = Header.find("Authorization: ");
    return at == std::string::npos ? "" : Header.substr(at, Header.find("\r\n", at) - at);
}

TEST(ServerBasic, RetriesOnceAndNeverFollowsARelocationElsewhere) {
    const std::string good = "Authorization: Basic " + EncodeBase64("user:pw");
    const TScriptedAnswer ask = Refusal(401, "Basic realm=\"r\"");
    auto moved = [](const std::string& to) {
        return TScriptedAnswer{{"HTTP/1.0 302 Found\r\nLocation: " + to + "\r\n\r\n"}, true};
    };
    const std::vector<BasicCase> cases = {
        {"accepted", "http://user:pw@a.test/", {ask, kOk}, 200, {"", good}},
        {"wrong password", "http://user:pw@a.test/", {ask, ask, kOk}, 401, {"", good}},
        {"NTLM disabled falls back",
         "http://user:pw@a.test/",
         {Refusal(401, "Basic realm=\"r\"\r\nWWW-Authenticate: NTLM"), kOk},
         200,
         {"", good}},
        {"relocated on the same host",
         "http://user:pw@a.test/",
         {moved("http://a.test/b"), ask, kOk},
         200,
         {"", "", good}},
        {"relocated to another host",
         "http://user:pw@a.test/",
         {moved("http://b.test/"), ask, kOk},
         401,
         {"", ""}},
        {"relocated to another port",
         "http://user:pw@a.test/",
         {moved("http://a.test:8080/"), ask, kOk},
         401,
         {"", ""}},
        {"relocation with its own user",
         "http://user:pw@a.test/",
         {moved("http://u2:p2@b.test/"), ask, kOk},
         200,
         {"", "", "Authorization: Basic " + EncodeBase64("u2:p2")}},
        {"percent-encoded password, raw at sign in the user",
         "http://us@er:p%40ss%2Fw@a.test/",
         {ask, kOk},
         200,
         {"", "Authorization: Basic " + EncodeBase64("us@er:p@ss/w")}},
        {"relocation with its own encoded user",
         "http://user:pw@a.test/",
         {moved("http://u%3A2:p2@b.test/"), ask, kOk},
         200,
         {"", "", "Authorization: Basic " + EncodeBase64("u:2:p2")}},
        {"no password, no answer", "http://user@a.test/", {ask, kOk}, 401, {""}},
        {"a server asking for the proxy's password",
         "http://a.test/",
         {Refusal(407, "Basic realm=\"p\""), kOk},
         407,
         {""}},
    };
    for (const BasicCase& c : cases) {
        TEngineRun run(c.script);
        run.Cli.URL = c.url;
        run.Cli.ProxyUsername = "puser";
        run.Cli.ProxyPassword = "ppw";
        run.Cli.Options = {httpoNoNTLMAuth};
        ASSERT_TRUE(run.Go()) << c.what << ": " << run.Log();
        EXPECT_EQ(run.Cli.StatusCode(), c.status) << c.what;
        std::vector<std::string> lines;
        for (const std::string& h : Headers(run.Cli.Feed()->Sent))
            lines.push_back(AuthorizationOf(h));
        EXPECT_EQ(lines, c.authorization) << c.what;
        EXPECT_EQ(run.Done, 1) << c.what;
    }
}

TEST(ServerBasic, OwnerSetCredentialsGoOutFirstAndStayWithTheirHost) {
    TEngineRun run({{{"HTTP/1.0 302 Found\r\nLocation: http://b.test/\r\n\r\n"}, true}, kOk});
    run.Cli.Username = "user";  // an empty password still carries the ":"
    run.Cli.StepServerBasic();
    run.Cli.URL = "http://a.test/";
    ASSERT_TRUE(run.Go()) << run.Log();
    const std::vector<std::string> headers = Headers(run.Cli.Feed()->Sent);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(AuthorizationOf(headers[0]), "Authorization: Basic dXNlcjo=");
    EXPECT_EQ(AuthorizationOf(headers[1]), "");
    EXPECT_EQ(run.Cli.Feed()->Lookups, 2);  // one per connection, the queued restart dropped
}

TEST(ProxyAuthentication, EndlessAskingEndsTheRequest) {
    // A proxy that forgets its NTLM connection each time the server asks too.
    std::vector<TScriptedAnswer> script;
    for (int i = 0; i < 10; ++i) {
        script.push_back(Refusal(407, "NTLM"));
        script.push_back(Refusal(407, "NTLM " + std::string(kChallengeText)));
        script.push_back(Refusal(401, "NTLM"));
    }
    TEngineRun run(script);
    run.Cli.URL = "http://alice:pw@example.test/";
    run.Cli.Proxy = "proxy.test";
    run.Cli.ProxyUsername = "bob";
    run.Cli.ProxyPassword = "pw";
    ASSERT_TRUE(run.Go()) << run.Log();
    EXPECT_EQ(run.Done, 1);
    EXPECT_LE(Headers(run.Cli.Feed()->Sent).size(), 1u + THttpCli::MaxAuthSteps);
    EXPECT_TRUE(run.Cli.StatusCode() == 401 || run.Cli.StatusCode() == 407);
}

}  // namespace
