// The worker thread and its session end to end: requests through the demo-sites server as a
// proxy, files served by nginx, and cancels at every stage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "download/THttpThread.h"
#include "net/WSocketLookup.h"
#include "platform/AsciiText.h"
#include "platform/UiThread.h"
#include "tests/support/CuttingRelay.h"
#include "tests/support/DemoSites.h"
#include "tests/support/Loopback.h"
#include "tests/support/Namespaces.h"
#include "tests/support/Nginx.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SocksServers.h"
#include "tests/support/Squid.h"
#include "tests/support/StampedFile.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCa.h"

namespace {

struct TRun {
    int DoneCalls = 0;
    int32_t Code = -1;
    int TerminateCalls = 0;
    bool DoneBeforeTerminate = false;
    int SizeCalls = 0;
    int64_t SizeSeen = -2;
    int AskCalls = 0;
    int HeadersCalls = 0;
    std::vector<int> HeaderStatuses;
    std::vector<uint64_t> Progress;
    std::string Body;
    uint64_t Received = 0;
    int64_t TotalSize = -2;
    std::vector<std::string> ErrorBoxes;
    std::string FileError;
    bool FileOpenAtDone = false;
    bool Ended = false;
};

class HttpThread : public TDemoSitesTest {
protected:
    // Runs one worker to its end. setup sets extra callbacks before the start; whileRunning
    // runs on this (UI) thread after the start and may cancel while the worker lives.
    TRun Run(const TUrlInfo& request, const std::function<void(THttpThread*, TRun&)>& setup = {},
             const std::function<void(THttpThread*, TRun&)>& whileRunning = {},
             std::chrono::seconds limit = std::chrono::seconds(60)) {
        TRun r;
        auto* t = new THttpThread(request, Ui);
        t->OnDone = [&r](THttpThread* th, int32_t code) {
            ++r.DoneCalls;
            r.Code = code;
            r.Body = std::string(th->BodyBytes());
            r.Received = th->Received;
            r.TotalSize = th->TotalSize;
            r.FileError = th->FileError;
            r.FileOpenAtDone = th->OutputFile != nullptr;
        };
        t->OnTerminate = [&r](THttpThread*) {
            ++r.TerminateCalls;
            r.DoneBeforeTerminate = r.DoneCalls == 1;
            r.Ended = true;
        };
        t->OnHeaders = [&r](THttpThread* th) {
            ++r.HeadersCalls;
            r.HeaderStatuses.push_back(
                th->HeaderLines.empty() ? 0 : std::atoi(th->HeaderLines[0].c_str() + 9));
        };
        t->OnErrorBox = [&r](const std::string& text, const std::string& title) {
            r.ErrorBoxes.push_back(title + ": " + text);
        };
        if (!request.FileName.empty()) {
            t->OnSize = [&r](THttpThread* th) {
                ++r.SizeCalls;
                r.SizeSeen = th->TotalSize;
            };
            t->OnAskFile = [&r](THttpThread*, bool&) { ++r.AskCalls; };
            t->OnProgress = [&r](THttpThread*, bool&, uint64_t n) { r.Progress.push_back(n); };
        }
        if (setup) setup(t, r);
        t->Resume();
        if (whileRunning) whileRunning(t, r);
        EXPECT_TRUE(Ui.WaitFor([&] { return r.Ended; }, limit))
            << "worker did not end: " << request.Url;
        return r;
    }
};

// The Range and If-Range of each request ("range|if-range"), "" for a request without a Range.
std::vector<std::string> RangesAsked(const std::vector<std::string>& requests) {
    std::vector<std::string> asked;
    for (const std::string& text : requests) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line, '\n');) lines.push_back(TrimBlanks(line));
        const std::optional<std::string> range = HeaderField(lines, "Range");
        asked.push_back(range ? *range + "|" + HeaderField(lines, "If-Range").value_or("") : "");
    }
    return asked;
}

// Bytes that differ at every offset and between versions, so a byte moved or mixed shows.
std::string Pattern(std::size_t size, unsigned version) {
    std::string bytes(size, 0);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 2654435761u >> 13) ^ version);
    return bytes;
}

const std::string Media =
    "http://v12.lscache3.c.youtube.com/videoplayback?ip=0.0.0.0&sparams=id%2Cexpire%2Citag"
    "&itag=5&id=sorlen01&expire=1262304000";

TEST_F(HttpThread, FileModeWritesTheServedBytes) {
    TTempFolder dir;
    ASSERT_TRUE(TDemoSites::Dump(Media, dir.File("expected")));
    const std::string expected = ReadFile(dir.File("expected"));
    // A longer file of the same name must not leave its tail behind.
    std::ofstream(dir.File("video.flv")) << std::string(expected.size() + 5000, 'x');
    TRun r = Run(ViaProxy(Media, dir.File("video.flv")));
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.DoneCalls, 1);
    EXPECT_EQ(r.TerminateCalls, 1);
    EXPECT_TRUE(r.DoneBeforeTerminate);
    EXPECT_EQ(ReadFile(dir.File("video.flv")), expected);
    EXPECT_EQ(r.Received, expected.size());
    EXPECT_EQ(r.TotalSize, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(r.SizeCalls, 1);
    EXPECT_EQ(r.AskCalls, 1);
    ASSERT_FALSE(r.Progress.empty());
    EXPECT_EQ(r.Progress.back(), expected.size());
    EXPECT_TRUE(std::is_sorted(r.Progress.begin(), r.Progress.end()));
}

// The demo proxy reached through a SOCKS server, as the options' SOCKS group sets it up.
TEST_F(HttpThread, MediaThroughSocksServers) {
    TDante dante;
    ASSERT_TRUE(dante.Start()) << dante.Log();
    TMicrosocks microsocks;
    ASSERT_TRUE(microsocks.Start("alice", "s3cret"));
    TTempFolder dir;
    ASSERT_TRUE(TDemoSites::Dump(Media, dir.File("expected")));
    const struct {
        std::string Port, Level, User, Password;
        int32_t Code;
    } rows[] = {
        {dante.Port(), "5", "", "", 0},
        {dante.Port(), "4", "", "", 0},
        {microsocks.Port(), "5", "alice", "s3cret", 0},
        {microsocks.Port(), "5", "alice", "wrong", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Port + " " + row.Level + " " + row.Password);
        std::filesystem::remove(dir.File("video.flv"));
        TUrlInfo request = ViaProxy(Media, dir.File("video.flv"));
        request.SocksAddress = "127.0.0.1";
        request.SocksPort = row.Port;
        request.SocksLevel = row.Level;
        request.SocksUserName = row.User;
        request.SocksPassword = row.Password;
        TRun r = Run(request);
        EXPECT_EQ(r.Code, row.Code);
        EXPECT_EQ(ReadFile(dir.File("video.flv")),
                  row.Code == 0 ? ReadFile(dir.File("expected")) : "");
    }
}

// Hosts as a user names them: an IPv6-only server by its literal, a name only the far side of
// `ssh -D` knows (no lookup here, credentials set as for any SOCKS 5 server), a password holding
// "@" and "/" percent-encoded in the address (squid in front of nginx asking for Basic
// credentials).
TEST_F(HttpThread, ReachesHostsAsTheUserNamesThem) {
    const std::string page = "hello from nginx";
    TNginx only6, plain;
    only6.Write("html/hello.txt", page);
    ASSERT_TRUE(only6.Start({.Ipv6 = true})) << only6.ErrorLog();
    plain.Write("html/hello.txt", page);
    ASSERT_TRUE(plain.Start()) << plain.ErrorLog();
    TSquid squid;
    // "p@ss/w" hashed as htpasswd -1 would.
    TSquidConfig guard = SquidBasicAuth(squid, "carol:$1$sorlen12$fBHiQ0pgO2cVvYx6hjXQ7.\n");
    guard.Lines += "cache_peer 127.0.0.1 parent " + plain.Port() + " 0 no-query originserver\n";
    guard.PortOptions = " accel defaultsite=127.0.0.1";
    ASSERT_TRUE(squid.Start(guard)) << squid.CacheLog();
    TSshSocks ssh;
    const bool root = geteuid() == 0;
    ASSERT_TRUE(!root || ssh.Start("far.test"));
    const struct {
        std::string Name, Url;
        bool Ssh;
    } rows[] = {
        {"literal", only6.Url("/hello.txt"), false},
        {"far name", "http://far.test:" + plain.Port() + "/hello.txt", true},
        {"encoded password", "http://carol:p%40ss%2Fw@127.0.0.1:" + squid.Port() + "/hello.txt",
         false},
    };
    for (const auto& row : rows) {
        if (row.Ssh && !root) {
            std::cerr << row.Name << ": skipped, needs root\n";
            continue;
        }
        TUrlInfo request;
        request.Url = row.Url;
        if (row.Ssh) {
            request.SocksAddress = "127.0.0.1";
            request.SocksPort = ssh.Port();
            request.SocksLevel = "5";
            request.SocksUserName = "alice";
            request.SocksPassword = "s3cret";
        }
        const std::uint64_t lookups = WSocketNameLookups();
        TRun r = Run(request);
        EXPECT_EQ(r.Code, 0) << row.Name;
        EXPECT_EQ(r.Body, page) << row.Name;
        if (row.Ssh) {
            EXPECT_EQ(WSocketNameLookups(), lookups);
        }
    }
}

// In namespaces of its own, where "both.test" names ::1 and 127.0.0.1: the name reaches a
// server that listens on [::1] only.
TEST_F(HttpThread, NameOfBothFamiliesReachesAnIpv6OnlyServer) {
    if (!InsideNamespaces()) {
        const int code = RerunInNamespaces("::1 both.test\n127.0.0.1 both.test\n", false);
        if (code == kNoNamespace) GTEST_SKIP() << "needs root and namespaces of its own";
        EXPECT_EQ(code, 0) << "the run in namespaces failed";
        return;
    }
    TNginx only6;
    only6.Write("html/hello.txt", "hello over IPv6");
    ASSERT_TRUE(only6.Start({.Ipv6 = true})) << only6.ErrorLog();
    TUrlInfo request;
    request.Url = "http://both.test:" + only6.Port() + "/hello.txt";
    TRun r = Run(request);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Body, "hello over IPv6");
}

TEST_F(HttpThread, RelocationBodyIsNotWritten) {
    TTempFolder dir;
    const std::string target = "http://demo-sites.test/media?size=200000";
    ASSERT_TRUE(TDemoSites::Dump(target, dir.File("expected")));
    TRun r = Run(ViaProxy("http://demo-sites.test/redirect-media?size=200000", dir.File("out")));
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(ReadFile(dir.File("out")), ReadFile(dir.File("expected")));
    EXPECT_EQ(r.Received, 200000u);
    // The 302's header end, the relocation, the 200's header end.
    EXPECT_EQ(r.HeaderStatuses, (std::vector<int>{302, 302, 200}));
    EXPECT_EQ(r.SizeCalls, 1);
    EXPECT_EQ(r.SizeSeen, 200000);
    EXPECT_EQ(r.AskCalls, 1) << "asked at the 302's body, not again";
}

TEST_F(HttpThread, AskFileAbortEndsWith404AndNoFile) {
    TTempFolder dir;
    TRun r = Run(ViaProxy(Media, dir.File("never.flv")), [](THttpThread* t, TRun& run) {
        t->OnAskFile = [&run](THttpThread*, bool& abort) {
            ++run.AskCalls;
            abort = true;
        };
    });
    EXPECT_EQ(r.Code, 404);
    EXPECT_EQ(r.AskCalls, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("never.flv")));
    EXPECT_TRUE(r.Progress.empty());
}

TEST_F(HttpThread, UnopenableFileShowsTheErrorAndStops) {
    TTempFolder dir;
    TRun r = Run(ViaProxy(Media, dir.File("missing-folder/out.flv")));
    EXPECT_EQ(r.Code, 404);
    EXPECT_EQ(r.ErrorBoxes, (std::vector<std::string>{"Sorlen: Error saving file...!"}));
    EXPECT_TRUE(r.Progress.empty());
}

TEST_F(HttpThread, FullDiskIsAFailedDownload) {
    // A small body fails at the last write, a large one in the middle.
    for (const std::string& url : {std::string("http://demo-sites.test/final"), Media}) {
        TRun r = Run(ViaProxy(url, "/dev/full"));
        EXPECT_EQ(r.Code, 404) << url;
        EXPECT_EQ(r.DoneCalls, 1);
        EXPECT_EQ(r.FileError, "No space left on device");
        // Closed before the owner hears of it, so that removing the file frees the space.
        EXPECT_FALSE(r.FileOpenAtDone);
    }
}

TEST_F(HttpThread, AnEmptyBodyIsAnEmptyFileAskedForLikeAnyOther) {
    TTempFolder dir;
    TRun r = Run(ViaProxy("http://demo-sites.test/empty", dir.File("empty.flv")));
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.AskCalls, 1);
    ASSERT_TRUE(std::filesystem::exists(dir.File("empty.flv")));
    EXPECT_EQ(std::filesystem::file_size(dir.File("empty.flv")), 0u);
}

TEST_F(HttpThread, MemoryModeDropsTheRelocationBody) {
    TRun r = Run(ViaProxy("http://demo-sites.test/redirect-body"));
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Body, "<html><body>final page</body></html>\r\n");
}

TEST_F(HttpThread, EveryHeaderEndIsTracedWhenDebugging) {
    ::setenv("SORLEN_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    TRun r = Run(ViaProxy("http://demo-sites.test/redirect-body"));
    const std::string trace = testing::internal::GetCapturedStderr();
    ::unsetenv("SORLEN_DEBUG");
    EXPECT_EQ(r.Code, 0);
    // One line for the relocating 302's header, one for the final page's.
    size_t lines = 0;
    for (size_t at = trace.find("end of header\n"); at != std::string::npos;
         at = trace.find("end of header\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << trace;
}

TEST_F(HttpThread, StatusesAndSizes) {
    struct Row {
        std::string path;
        int32_t code;
        int64_t totalSize;  // -2: OnSize not expected
        size_t bodySize;
    } rows[] = {
        {"/final", 0, 38, 38},          {"/empty", 0, 0, 0},
        {"/nolength", 0, -1, 70000},    {"/length?v=3000000000", 502, 3000000000, 100},
        {"/length?v=abc", 502, -2, 0},  {"/length?v=99999999999999999999", 502, -2, 0},
        {"/length?v=-5", 502, -2, 0},   {"/range?total=5000000000", 0, 5000000000, 100},
        {"/range?total=*", 502, -2, 0}, {"/redirect-https", 502, -2, 0},
        {"/redirect-ftp", 504, -2, 0},  {"/status/404", 404, -2, 0},
        {"/status/401", 401, -2, 0},    {"/status/407", 407, -2, 0},
        {"/status/500", 500, -2, 0},
    };
    for (const auto& row : rows) {
        TRun r = Run(ViaProxy("http://demo-sites.test" + row.path), [](THttpThread* t, TRun& run) {
            t->OnSize = [&run](THttpThread* th) {
                ++run.SizeCalls;
                run.SizeSeen = th->TotalSize;
            };
        });
        EXPECT_EQ(r.Code, row.code) << row.path;
        EXPECT_EQ(r.DoneCalls, 1) << row.path;
        if (row.totalSize != -2) {
            EXPECT_EQ(r.SizeSeen, row.totalSize) << row.path;
            EXPECT_EQ(r.Body.size(), row.bodySize) << row.path;
        }
    }
}

TEST_F(HttpThread, RelocationsWithoutProxy) {
    const TRefusedPort refused;
    struct Row {
        std::string path;
        int32_t code;
        std::string body;
    } rows[] = {
        // Followed like any other: to a port that refuses, here.
        {"/redirect-https?host=127.0.0.1:" + refused.Port(), 404, ""},
        {"/redirect-ftp", 504, ""},
        {"/redirect-nobody", 0, "<html><body>final page</body></html>\r\n"},
    };
    for (const auto& row : rows) {
        TUrlInfo request;
        request.Url = "http://127.0.0.1:" + Demo->Port() + row.path;
        TRun r = Run(request);
        EXPECT_EQ(r.Code, row.code) << row.path;
        if (row.code == 0) {
            EXPECT_EQ(r.Body, row.body) << row.path;
        }
    }
}

TEST_F(HttpThread, AddressWithLineBreaksIsNeverSent) {
    const std::string bad[] = {
        "http://demo-sites.test/final\r\nX-Injected: 1",
        "http://demo-sites.test/fi nal",
        std::string("http://demo-sites.test/final\0evil", 34),
        "http://demo-sites.test/final\nGET http://demo-sites.test/injected HTTP/1.0",
    };
    for (const auto& url : bad) {
        TRun r = Run(ViaProxy(url));
        EXPECT_NE(r.Code, 0) << url;
        EXPECT_EQ(r.DoneCalls, 1);
    }
    const std::string log = Demo->Log();
    EXPECT_EQ(log.find("Injected"), std::string::npos) << log;
    EXPECT_EQ(log.find("injected"), std::string::npos) << log;
    EXPECT_EQ(log.find("fi nal"), std::string::npos) << log;
}

TEST_F(HttpThread, CancelAtAnyMomentEndsOnceWith404) {
    const TProcessCounts before = CurrentCounts();
    TTempFolder dir;
    enum When { BeforeStart, AfterStart, Soon, Later, InAskFile, InSize, InProgress };
    for (When when : {BeforeStart, AfterStart, Soon, Later, InAskFile, InSize, InProgress}) {
        const std::string file = dir.File("slow" + std::to_string(when));
        TRun r = Run(
            ViaProxy("http://demo-sites.test/slow", file),
            [&](THttpThread* t, TRun& run) {
                if (when == BeforeStart) t->CancelRequest();
                // Callbacks run on the worker; the cancel comes from the UI thread meanwhile.
                auto fromUi = [this, t] { Ui.RunAndWait([t] { t->CancelRequest(); }); };
                if (when == InAskFile)
                    t->OnAskFile = [&run, fromUi](THttpThread*, bool&) {
                        ++run.AskCalls;
                        fromUi();
                    };
                if (when == InSize) t->OnSize = [fromUi](THttpThread*) { fromUi(); };
                if (when == InProgress)
                    t->OnProgress = [fromUi](THttpThread*, bool&, uint64_t) { fromUi(); };
            },
            [&](THttpThread* t, TRun& run) {
                int wait = when == AfterStart ? 0 : when == Soon ? 5 : when == Later ? 300 : -1;
                if (wait < 0) return;
                Ui.WaitFor([&] { return run.Ended; }, std::chrono::milliseconds(wait));
                if (!run.Ended) t->CancelRequest();
            });
        EXPECT_EQ(r.Code, 404) << "cancel case " << when;
        EXPECT_EQ(r.DoneCalls, 1) << "cancel case " << when;
        EXPECT_EQ(r.TerminateCalls, 1) << "cancel case " << when;
        if (when == InAskFile) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "no file after a cancel while asked";
        }
    }
    EXPECT_TRUE(Ui.WaitFor([] { return THttpThread::LiveCount() == 0; }, std::chrono::seconds(5)));
    const TProcessCounts after = CountsBackTo(before);
    EXPECT_LE(after.Descriptors, before.Descriptors) << "a socket or file was left open";
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts a thread of its own at any time
    EXPECT_LE(after.Threads, before.Threads) << "a thread was left running";
#endif
}

// The thread's voluntary context switches so far: each is a sleep it woke from.
long WakeUps(long Tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(Tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// A server that sends a header and then nothing: the worker sleeps until the cancel.
TEST_F(HttpThread, StalledWorkerSleepsUntilTheCancel) {
    TScriptedServer server({{TScriptedServer::TExchange(
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"}, false)}});
    TUrlInfo request;
    request.Url = server.Url("/stall");
    std::atomic<long> tid{0};
    TRun r = Run(
        request,
        [&](THttpThread* t, TRun&) {
            t->OnHeaders = [&](THttpThread*) { tid = syscall(SYS_gettid); };
        },
        [&](THttpThread* t, TRun& run) {
            ASSERT_TRUE(Ui.WaitFor([&] { return tid != 0; }, std::chrono::seconds(20)));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long before = WakeUps(tid);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_LT(WakeUps(tid) - before, 50) << "the idle worker kept waking";
            EXPECT_FALSE(run.Ended);
            t->CancelRequest();
        });
    EXPECT_TRUE(r.Ended);
    EXPECT_EQ(r.Code, 404);
}

// A download past 4 GiB: every count is 64-bit and the file is written whole. The source is
// sparse with markers around the 4 GiB boundary, so the check needs no 5 GiB of reading.
TEST_F(HttpThread, BeyondFourGiB) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "5 GiB through a sanitizer takes too long; the normal build runs it";
#endif
    TTempFolder root, out;
    const int64_t size = (int64_t(5) << 30) + 12345;
    const std::pair<int64_t, std::string> markers[] = {
        {0, "first"}, {(int64_t(4) << 30) - 3, "across-4GiB"}, {size - 4, "last"}};
    {
        int fd = open((root.File("big.bin")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (const auto& [at, text] : markers)
            ASSERT_EQ(pwrite(fd, text.data(), text.size(), at), ssize_t(text.size()));
        close(fd);
    }
    TNginx nginx;
    ASSERT_TRUE(nginx.Start({.Root = root.Path})) << nginx.ErrorLog();
    TUrlInfo request;
    request.Url = nginx.Url("/big.bin");
    request.FileName = out.File("big.bin");
    TRun r = Run(request, {}, {}, std::chrono::seconds(170));
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Received, uint64_t(size));
    EXPECT_EQ(r.TotalSize, size);
    EXPECT_EQ(r.SizeSeen, size);
    ASSERT_FALSE(r.Progress.empty());
    EXPECT_EQ(r.Progress.back(), uint64_t(size));
    EXPECT_EQ(std::filesystem::file_size(out.File("big.bin")), uint64_t(size));
    int fd = open((out.File("big.bin")).c_str(), O_RDONLY | O_CLOEXEC);
    for (const auto& [at, text] : markers) {
        std::string got(text.size(), '\0');
        EXPECT_EQ(pread(fd, got.data(), got.size(), at), ssize_t(got.size()));
        EXPECT_EQ(got, text) << "at " << at;
    }
    close(fd);
}

}  // namespace

// nginx over plain http and over TLS (a private CA) serving html/v.bin and logging each
// request's Range and If-Range, and the SOCKS server and proxies a connection may go through.
struct TRangePaths {
    enum class TPath { Direct, Socks, Basic, Ntlm, Tls };
    TTestCa Ca;
    TTrustedCa Trust{Ca.CaFile()};
    TNginx Plain, Tls;
    TDante Dante;
    TSquid Basic, Ntlm;

    // serverLines: more lines inside nginx's server { }.
    ::testing::AssertionResult Start(const std::string& serverLines = {}) {
        const std::string log = "log_format ranges escape=none '$http_range|$http_if_range';";
        const auto lines = [&](const TNginx& n) {
            return serverLines + "\naccess_log " + n.File("ranges.log") + " ranges;";
        };
        if (!Ca.Ok() || !Plain.Start({{}, lines(Plain), log}) ||
            !Tls.Start({{}, NginxTlsLines(Ca.Issue("IP:127.0.0.1")) + lines(Tls), log, " ssl"}))
            return ::testing::AssertionFailure() << Plain.ErrorLog() << Tls.ErrorLog();
        // "Secret7" hashed as htpasswd -1 would.
        if (!Dante.Start() ||
            !Basic.Start(SquidBasicAuth(Basic, "bob:$1$sorlen12$O0nekokeS4PwvzI1ueeQh/\n")) ||
            !Ntlm.Start(SquidNtlmAuth()))
            return ::testing::AssertionFailure() << Dante.Log() << Basic.CacheLog();
        // Whatever starting them asked is no download's.
        Asked(TPath::Direct);
        Asked(TPath::Tls);
        return ::testing::AssertionSuccess();
    }
    // Writes the same bytes to both servers' file.
    bool Serve(const std::string& name, const std::function<bool(const std::string&)>& write) {
        return write(Plain.File("html/" + name)) && write(Tls.File("html/" + name));
    }
    const TNginx& Server(TPath path) const { return path == TPath::Tls ? Tls : Plain; }
    // A request for file on path's server reached through port (a relay in front of it).
    TUrlInfo Request(TPath path, const std::string& port, const std::string& file,
                     const std::string& target) const {
        TUrlInfo request;
        request.Url =
            std::string(path == TPath::Tls ? "https" : "http") + "://127.0.0.1:" + port + file;
        request.FileName = target;
        request.StallMs = 300;
        if (path == TPath::Socks) {
            request.SocksAddress = "127.0.0.1";
            request.SocksPort = Dante.Port();
            request.SocksLevel = "5";
        }
        if (path == TPath::Basic || path == TPath::Ntlm) {
            request.ProxyAddress = "127.0.0.1";
            request.ProxyPort = (path == TPath::Basic ? Basic : Ntlm).Port();
            request.ProxyUserName = "bob";
            request.ProxyPassword = "Secret7";
        }
        return request;
    }
    // The log's lines since the last call.
    std::vector<std::string> Asked(TPath path) const {
        const std::string file = Server(path).File("ranges.log");
        std::istringstream in(ReadFile(file));
        std::vector<std::string> asked;
        for (std::string line; std::getline(in, line);) asked.push_back(line);
        EXPECT_EQ(truncate(file.c_str(), 0), 0);
        return asked;
    }
};

// A body cut or silenced part way is fetched again from where it stopped, through each path a
// connection can take; nginx's log shows every later request asking for exactly what was left,
// of the version the first answer named.
TEST_F(HttpThread, ALostConnectionGoesOnFromTheKeptBytes) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const uint64_t unit = 128 << 10;  // the same cuts in a smaller file: sanitizers are slow
#else
    const uint64_t unit = 1 << 20;
#endif
    const int64_t size = 50 * unit;
    using TPath = TRangePaths::TPath;
    TRangePaths paths;
    ASSERT_TRUE(paths.Start());
    ASSERT_TRUE(
        paths.Serve("v.bin", [&](const std::string& f) { return WriteStampedFile(f, size); }));
    const std::string expected = ReadFile(paths.Plain.File("html/v.bin"));
    const struct {
        const char* Name;
        TPath Path;
        std::vector<TCuttingRelay::TStep> Steps;
    } rows[] = {
        {"three cuts", TPath::Direct, {{1 * unit}, {20 * unit}, {15 * unit}}},
        {"silence", TPath::Direct, {{5 * unit, true}}},
        {"through dante", TPath::Socks, {{3 * unit}, {30 * unit, true}}},
        {"through squid", TPath::Basic, {{3 * unit}, {30 * unit, true}}},
        {"over TLS", TPath::Tls, {{3 * unit}, {30 * unit, true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TCuttingRelay relay(paths.Server(row.Path).NumericPort(), row.Steps);
        TTempFolder dir;
        const TUrlInfo request = paths.Request(row.Path, relay.Port(), "/v.bin", dir.File("v.bin"));
        int retries = 0;
        TRun r = Run(request, [&](THttpThread* t, TRun&) {
            t->OnRetry = [&](THttpThread*, const THttpThread::TRetryNotice& n) {
                ++retries;
                EXPECT_EQ(n.Retry, 0);  // each attempt brought bytes: the next goes at once
                EXPECT_EQ(n.WaitMs, 0);
            };
        });
        EXPECT_EQ(r.Code, 0);
        EXPECT_EQ(retries, int(row.Steps.size()));
        EXPECT_TRUE(ReadFile(request.FileName) == expected);
        const std::vector<std::string> asked = paths.Asked(row.Path);
        ASSERT_EQ(asked.size(), row.Steps.size() + 1);
        EXPECT_EQ(asked[0], "|");
        uint64_t last = 0;
        for (std::size_t i = 1; i < asked.size(); ++i) {
            uint64_t from = 0;
            char etag[64] = {};
            ASSERT_EQ(std::sscanf(asked[i].c_str(), "bytes=%lu-|%63s", &from, etag), 2) << asked[i];
            EXPECT_GT(from, last);
            EXPECT_EQ(etag[0], '"');
            last = from;
        }
    }
}

// What an answer to a retry may do to the kept bytes: only the rest of the same version is
// appended; anything else starts the file over or ends the download, never a mix of versions.
TEST_F(HttpThread, OnlyTheRestOfTheSameVersionIsAppended) {
    std::string v1(3000, 0), v2(3000, 0);
    for (std::size_t i = 0; i < v1.size(); ++i) {
        v1[i] = char('a' + i % 26);
        v2[i] = char('A' + i % 26);
    }
    const auto answer = [](const std::string& head, const std::string& body) {
        return TScriptedServer::TExchange({"HTTP/1.1 " + head + "\r\n\r\n" + body});
    };
    const std::string ok = "200 OK\r\nETag: \"v1\"\r\nContent-Length: 3000";
    const auto firstThousand = answer(ok, v1.substr(0, 1000));
    const struct {
        const char* Name;
        std::vector<TScriptedServer::TConnection> Script;
        int32_t Code;
        std::string File;
        std::vector<std::string> RangesAsked;  // "" for a request without one
        bool KeptWhole = false;                // the file already holds v1 as "v1"
    } rows[] = {
        {"the rest appended",
         {{firstThousand},
          {answer("206 Partial\r\nContent-Range: bytes 1000-2999/3000\r\nContent-Length: 2000",
                  v1.substr(1000))}},
         0,
         v1,
         {"", "bytes=1000-|\"v1\""}},
        {"a new version",
         {{firstThousand}, {answer("200 OK\r\nETag: \"v2\"\r\nContent-Length: 3000", v2)}},
         0,
         v2,
         {"", "bytes=1000-|\"v1\""}},
        {"no validator",
         {{answer("200 OK\r\nContent-Length: 3000", v1.substr(0, 1000))},
          {answer("200 OK\r\nContent-Length: 3000", v1)}},
         0,
         v1,
         {"", ""}},
        {"ranges refused",
         {{answer(ok + "\r\nAccept-Ranges: none", v1.substr(0, 1000))}, {answer(ok, v1)}},
         0,
         v1,
         {"", ""}},
        {"a wrong start",
         {{firstThousand},
          {answer("206 Partial\r\nContent-Range: bytes 1500-2999/3000\r\nContent-Length: 1500",
                  v2.substr(1500))},
          {answer(ok, v1)}},
         0,
         v1,
         {"", "bytes=1000-|\"v1\"", ""}},
        {"a wrong total",
         {{firstThousand},
          {answer("206 Partial\r\nContent-Range: bytes 1000-3999/4000\r\nContent-Length: 3000",
                  v2)},
          {answer(ok, v1)}},
         0,
         v1,
         {"", "bytes=1000-|\"v1\"", ""}},
        {"a chunked body cut short",
         {{answer("200 OK\r\nTransfer-Encoding: chunked", "3e8\r\n" + v1.substr(0, 1000))},
          {answer(ok, v1)}},
         0,
         v1,
         {"", ""}},
        {"busy, then served",
         {{answer("503 Busy\r\nRetry-After: 1\r\nContent-Length: 0", "")}, {answer(ok, v1)}},
         0,
         v1,
         {"", ""}},
        {"the same first bytes again and again",
         std::vector<TScriptedServer::TConnection>(
             4, {answer("200 OK\r\nContent-Length: 3000", v1.substr(0, 1000))}),
         502,
         v1.substr(0, 1000),
         {"", "", "", ""}},
        {"busy until the last attempt",
         {{answer("503 Busy\r\nContent-Length: 0", "")},
          {answer("503 Busy\r\nContent-Length: 0", "")},
          {answer("503 Busy\r\nContent-Length: 0", "")}},
         503,
         "",
         {"", "", ""}},
        {"refused on the retry",
         {{firstThousand}, {answer("404 Gone\r\nContent-Length: 0", "")}},
         404,
         v1.substr(0, 1000),
         {"", "bytes=1000-|\"v1\""}},
        {"all there already",
         {{answer("416 Range Not Satisfiable\r\nContent-Range: bytes */3000\r\nContent-Length: 0",
                  "")}},
         0,
         v1,
         {"bytes=3000-|\"v1\""},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedServer server(row.Script);
        TTempFolder dir;
        TUrlInfo request;
        request.Url = server.Url("/v.bin");
        request.FileName = dir.File("v.bin");
        request.RetryCount = 2;
        request.RetryWaitMs = 1;
        if (row.KeptWhole) WriteFile(request.FileName, v1);
        TRun r = Run(request, [&](THttpThread* t, TRun&) {
            if (!row.KeptWhole) return;
            t->Received = v1.size();
            t->Validators = {3000, "\"v1\"", "", false};
            t->FileAsked = true;
        });
        EXPECT_EQ(r.Code, row.Code);
        EXPECT_EQ(ReadFile(request.FileName), row.File);
        EXPECT_EQ(RangesAsked(server.Requests()), row.RangesAsked);
    }
}

// A large file comes in pieces over each path a connection can take, every connection through
// the same proxy (authenticating on each of its connections), SOCKS server and TLS checks, and
// a piece lost on the way is fetched again by itself. nginx's log shows that only the first
// request asks for the whole file, every other for a part of its version; without ranges, or
// below the size worth splitting, there is only the first.
TEST_F(HttpThread, ALargeFileComesInPiecesOverEveryPath) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const uint64_t unit = 256 << 10;
#else
    const uint64_t unit = 1 << 20;
#endif
    const uint64_t size = 8 * unit + 4321;
    const std::string bytes = Pattern(size, 1);
    using TPath = TRangePaths::TPath;
    TRangePaths paths;
    ASSERT_TRUE(paths.Start("location = /whole.bin { max_ranges 0; }"));
    for (const char* name : {"v.bin", "whole.bin"}) {
        ASSERT_TRUE(paths.Serve(name, [&](const std::string& f) {
            WriteFile(f, bytes);
            return true;
        }));
    }
    constexpr uint64_t kWhole = ~uint64_t{0};
    const struct {
        const char* Name;
        TPath Path;
        std::vector<TCuttingRelay::TStep> Steps{};
        const char* File = "/v.bin";
        uint64_t SplitFrom = 1 << 20;
        bool OneRequest = false;
    } rows[] = {
        {"direct", TPath::Direct},
        {"through dante", TPath::Socks},
        {"through squid with Basic", TPath::Basic},
        {"through squid with NTLM", TPath::Ntlm},
        {"over TLS", TPath::Tls},
        {"the first connection cut", TPath::Direct, {{2 * unit}}},
        {"a piece silenced", TPath::Direct, {{kWhole}, {unit / 2, true}}},
        {"no ranges", TPath::Direct, {}, "/whole.bin", 1 << 20, true},
        {"below the split size", TPath::Direct, {}, "/v.bin", size + 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TCuttingRelay relay(paths.Server(row.Path).NumericPort(), row.Steps);
        TTempFolder dir;
        TUrlInfo request = paths.Request(row.Path, relay.Port(), row.File, dir.File("v.bin"));
        request.Connections = 4;
        request.SplitFrom = int64_t(row.SplitFrom);
        TRun r = Run(request);
        EXPECT_EQ(r.Code, 0);
        EXPECT_TRUE(ReadFile(request.FileName) == bytes);
        EXPECT_EQ(r.Received, size);
        const std::vector<std::string> asked = paths.Asked(row.Path);
        // Logged as each request ends: the first connection's, cut short, may come last.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "|"), 1);
        EXPECT_TRUE(!row.OneRequest || asked.size() == 1) << asked.size();
        for (const std::string& line : asked) {
            uint64_t from = 0, to = 0;
            char etag[64] = {};
            if (line == "|") continue;
            ASSERT_EQ(std::sscanf(line.c_str(), "bytes=%lu-%lu|%63s", &from, &to, etag), 3) << line;
            EXPECT_TRUE(from > 0 && from <= to && to < size) << line;
            EXPECT_EQ(etag[0], '"');
        }
    }
}

// A large file whose server takes ranges comes in pieces over further connections; a piece is
// written only when its answer is exactly the part asked for of the first answer's version, so
// whatever those connections are told, the file is that version's bytes, each counted once.
// The first connection holds its body back until every further connection has ended: the
// pieces are then asked for and judged while it still runs.
TEST_F(HttpThread, OnlyPiecesThatAreThePartAskedForAreWritten) {
    const uint64_t size = (4 << 20) + 12345, first = 64 << 10;
    const std::string v1 = Pattern(size, 1), v2 = Pattern(size, 2);
    // What a range request is answered with: a 206 moved by Shift bytes, of Total + TotalMore
    // bytes, with Tag; the whole file (Whole); or nothing at all (Closed).
    const struct {
        const char* Name;
        uint64_t Shift = 0, TotalMore = 0;
        const char* Tag = "v1";
        bool Whole = false, Closed = false;
        bool FirstCut = false;  // the first connection's first answer ends after its first bytes
        std::size_t Requests = 4;
    } rows[] = {
        {"the parts asked for"},
        {"the whole file to a range", 0, 0, "v1", true},
        {"another start", 1},
        {"another total", 0, 1},
        {"another version", 0, 0, "v2"},
        {"every range request closed", 0, 0, "v1", false, true},
        // Parts cannot be trusted and no connection is left: the whole file again.
        {"the first cut, the parts refused", 0, 0, "v1", true, false, true, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::atomic<int> rangesEnded{0}, whole{0};
        const auto answer = [&](int fd, const std::string& request) {
            const std::string ok = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n";
            uint64_t from = 0, to = 0;
            const std::size_t at = request.find("\r\nRange: bytes=");
            if (at == std::string::npos) {
                WriteAll(fd, ok + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
                                 v1.substr(0, first));
                const bool cut = row.FirstCut && whole++ == 0;
                while (rangesEnded < 3) WaitReadable(fd, 10);
                if (!cut) WriteAll(fd, v1.substr(first));
                return;
            }
            std::sscanf(request.c_str() + at + 15, "%lu-%lu", &from, &to);
            const uint64_t start = from + row.Shift;
            if (row.Whole) {
                WriteAll(fd, ok + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + v1);
            } else if (!row.Closed) {
                WriteAll(fd, "HTTP/1.1 206 Partial\r\nETag: \"" + std::string(row.Tag) +
                                 "\"\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                                 std::to_string(to) + "/" + std::to_string(size + row.TotalMore) +
                                 "\r\nContent-Length: " + std::to_string(to + 1 - start) +
                                 "\r\n\r\n" +
                                 (row.Tag[1] == '1' ? v1 : v2).substr(start, to + 1 - start));
            }
            // Ended once the worker has done with the answer and closed the connection.
            if (!row.Closed) ReadUntilEof(fd);
            ++rangesEnded;
        };
        TScriptedServer server(answer, 8);
        TTempFolder dir;
        TUrlInfo request;
        request.Url = server.Url("/v.bin");
        request.FileName = dir.File("v.bin");
        request.Connections = 4;
        request.SplitFrom = 1 << 20;
        request.RetryWaitMs = 1;
        TRun r = Run(request);
        EXPECT_EQ(r.Code, 0);
        EXPECT_TRUE(ReadFile(request.FileName) == v1);
        EXPECT_EQ(r.Received, size);
        // Started over only after the first cut.
        EXPECT_TRUE(row.FirstCut || std::is_sorted(r.Progress.begin(), r.Progress.end()));
        EXPECT_EQ(r.Progress.back(), size);
        const std::vector<std::string> asked = RangesAsked(server.Requests());
        ASSERT_EQ(asked.size(), row.Requests);
        EXPECT_EQ(asked[0], "");
        // Three parts asked for at once: the last three quarters, one after the other, none
        // twice; the first connection keeps the first quarter.
        std::vector<std::pair<uint64_t, uint64_t>> parts(3);
        for (std::size_t i = 0; i < 3; ++i) {
            char tag[8] = {};
            ASSERT_EQ(std::sscanf(asked[i + 1].c_str(), "bytes=%lu-%lu|%7s", &parts[i].first,
                                  &parts[i].second, tag),
                      3);
            EXPECT_STREQ(tag, "\"v1\"");
        }
        std::sort(parts.begin(), parts.end());
        EXPECT_GE(parts[0].first, size / 4);
        EXPECT_LE(parts[0].first, first + (size - first) / 4);
        EXPECT_EQ(parts[1].first, parts[0].second + 1);
        EXPECT_EQ(parts[2].first, parts[1].second + 1);
        EXPECT_EQ(parts[2].second, size - 1);
    }
}
