// The download job without a window or a server: the transfer's own clock and the placement of
// the finished file, driven through the worker's side on the test thread (the UI thread here);
// the rules for going on and the journal of unfinished downloads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "download/TDownloadJob.h"
#include "download/TDownloadJournal.h"
#include "platform/UiThread.h"
#include "tests/support/TempFolder.h"

namespace {

struct TJob {
    TQueuedUiThread Ui;
    TDownloadJob::TTimePoint Now{};
    std::shared_ptr<TDownloadJob> Job =
        std::make_shared<TDownloadJob>(Ui, TNumberFormat{}, [this] { return Now; });
    void At(double seconds) {
        Now = TDownloadJob::TTimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds)));
    }
};

// However long the save dialog stayed open, the figures count from the first block written and
// the completion line gives the transfer's own duration; a resumed transfer's rate counts only
// the bytes it brought itself.
TEST(DownloadJob, FiguresCountFromTheFirstBlockWritten) {
    const struct {
        double Dialog, Transfer;
        uint64_t Start;
        std::string Progress, Rate, Result, ResultRate;
    } rows[] = {
        {10, 1.4, 0, "700.0 KB of 1.4 MB (1 sec left)", "700.00 KB/s", "1.4 MB in 1 sec ",
         "1400.00 KB/s"},
        {0, 3, 0, "700.0 KB of 1.4 MB (2 sec left)", "350.00 KB/s", "1.4 MB in 3 sec ",
         "466.67 KB/s"},
        {65, 0.4, 0, "700.0 KB of 1.4 MB", "", "1.4 MB in 0 sec ", ""},
        {0, 4, 358400, "1.0 MB of 1.4 MB (1 sec left)", "350.00 KB/s", "1.4 MB in 4 sec ",
         "262.50 KB/s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Result);
        TJob j;
        j.Job->SizeAnnounced(1433600);
        j.At(row.Dialog);
        EXPECT_FALSE(j.Job->BlockWritten(row.Start + 16384, row.Start));
        j.At(row.Dialog + row.Transfer / 2);
        j.Job->BlockWritten(row.Start + 716800, row.Start);
        const TProgressView progress = j.Job->Progress();
        EXPECT_EQ(progress.Amount, row.Progress);
        EXPECT_EQ(progress.Rate, row.Rate);
        j.At(row.Dialog + row.Transfer);
        j.Job->TransferEnded(0, 1433600, 1433600, {}, {}, "");
        j.At(row.Dialog + row.Transfer + 30);  // the window shows it later
        const TProgressView result = j.Job->Result();
        EXPECT_EQ(result.Amount, row.Result);
        EXPECT_EQ(result.Rate, row.ResultRate);
        EXPECT_EQ(result.Percent, 100);
    }
}

// The ".part" replaces the chosen file only when whole; an unfinished one stays when it was
// paused or can be continued, else it goes.
TEST(DownloadJob, PartFileReplacesTheChosenOneOnlyWhenWhole) {
    using E = TDownloadEnd;
    const TValidators resumable{5, "\"v1\"", "", false};
    const struct {
        int32_t Code;
        uint64_t Received;
        int64_t Total;
        TValidators Version;
        bool Paused;
        TDownloadEnd End;
    } rows[] = {
        {0, 5, 5, {}, false, E::Complete},      {0, 5, -1, {}, false, E::Complete},
        {0, 3, 5, {}, false, E::Failed},        {404, 5, 5, {}, false, E::Failed},
        {404, 3, 5, resumable, false, E::Kept}, {404, 0, 5, resumable, false, E::Failed},
        {404, 3, 5, {}, true, E::Paused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.Code) + " " + std::to_string(row.Received));
        TTempFolder dir;
        const std::string chosen = dir.File("video.flv");
        WriteFile(chosen, "old");
        TJob j;
        j.Job->OnAskFile = [&] { return std::optional<std::string>(chosen); };
        std::optional<TDownloadEnd> end;
        j.Job->OnFinish = [&](TDownloadEnd e, const std::string&) { end = e; };
        const std::optional<std::string> part = j.Job->AskPartFile();
        ASSERT_EQ(part, chosen + ".part");
        WriteFile(*part, "fresh");
        if (row.Paused) j.Job->Pause();
        j.Job->TransferEnded(row.Code, row.Received, row.Total, row.Version, {}, "");
        EXPECT_EQ(end, row.End);
        const bool kept = row.End == E::Kept || row.End == E::Paused;
        EXPECT_EQ(ReadFile(chosen), row.End == E::Complete ? "fresh" : "old");
        EXPECT_EQ(std::filesystem::exists(*part), kept);
    }
    // Once aborted, the owner is not asked and the next block stops the transfer.
    TJob j;
    j.Job->OnAskFile = [] { return std::optional<std::string>("never"); };
    j.Job->Abort();
    EXPECT_FALSE(j.Job->AskPartFile());
    EXPECT_TRUE(j.Job->BlockWritten(1));
}

TEST(DownloadJob, TemporaryNamesFitTheNameLimitAndStayApart) {
    const std::string accent = "\xC3\xA9";  // two bytes: a cut never splits it
    for (std::size_t length : {1, 250, 251, 254, 255}) {
        for (const std::string& fill : {std::string("a"), accent}) {
            std::string name;
            while (name.size() + fill.size() <= length) name += fill;
            const std::string part = TDownloadJob::PartNameFor("/videos/" + name);
            const std::string partName = part.substr(8);
            SCOPED_TRACE(partName);
            EXPECT_EQ(part.rfind("/videos/", 0), 0u);
            EXPECT_LE(partName.size(), 255u);
            EXPECT_EQ(partName.substr(partName.size() - 5), ".part");
            if (name.size() <= 250) {
                EXPECT_EQ(partName, name + ".part");
            }
            EXPECT_EQ((partName.size() - (name.size() <= 250 ? 5 : 14)) % fill.size(), 0u);
            EXPECT_NE(TDownloadJob::PartNameFor("/videos/" + name + "x"), part);
        }
    }
}

// Two downloads never share a file: a target or temporary file in use by another download of
// this process or another is refused and the owner asked again; a temporary file left by an
// earlier run is taken over, a link in its place never followed.
TEST(DownloadJob, AChosenFileInUseIsRefusedAndAskedAgain) {
    TTempFolder dir;
    const std::string chosen = dir.File("video.flv");
    const std::string other = dir.File("other.flv");
    const auto choose = [](TJob& j, std::vector<std::string> answers, int& busy) {
        j.Job->OnAskFile = [answers, at = std::size_t(0)]() mutable {
            return at < answers.size() ? std::optional<std::string>(answers[at++]) : std::nullopt;
        };
        j.Job->OnTargetBusy = [&busy](const std::string&) { ++busy; };
    };
    int busy = 0;
    TJob first, second;
    choose(first, {chosen}, busy);
    choose(second, {chosen, other}, busy);
    EXPECT_EQ(first.Job->AskPartFile(), chosen + ".part");
    EXPECT_EQ(second.Job->AskPartFile(), other + ".part");
    EXPECT_EQ(busy, 1);
    first.Job->TransferEnded(404, 0, -1, {}, {}, "");
    second.Job->TransferEnded(404, 0, -1, {}, {}, "");

    const int held = open((chosen + ".part").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // another process writing it
    ASSERT_EQ(symlink("/etc/passwd", (other + ".part").c_str()), 0);
    TJob third;
    choose(third, {chosen, other}, busy);
    EXPECT_FALSE(third.Job->AskPartFile());
    EXPECT_EQ(busy, 3);
    close(held);  // what is left behind is taken over
    TJob fourth;
    choose(fourth, {chosen}, busy);
    EXPECT_EQ(fourth.Job->AskPartFile(), chosen + ".part");
    fourth.Job->TransferEnded(404, 0, -1, {}, {}, "");
}

}  // namespace

TEST(ResumeRules, RetryAfterInSecondsOrAsADate) {
    const std::time_t now = 1796803200;  // Wed, 09 Dec 2026 08:00:00 GMT
    const struct {
        std::string Value;
        std::optional<int64_t> Seconds;
    } rows[] = {
        {"120", 120},
        {"0", 0},
        {"99999999999", 999999999},
        {"Wed, 09 Dec 2026 08:00:30 GMT", 30},
        {"Tue, 08 Dec 2026 08:00:00 GMT", 0},
        {"Wed, 09 Dec 2026 08:00:30 UTC", std::nullopt},
        {"Wed, 09 Dez 2026 08:00:30 GMT", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RetryAfterSeconds(row.Value, now), row.Seconds) << row.Value;
}

// Bytes are written once: a connection stops at the first byte a proven one holds or that is
// written, one that comes too late writes nothing, and a new connection gets the bytes no one
// fetches before a split of what someone does.
TEST(SegmentPlan, EveryByteIsWrittenOnceAndNoneIsLeftOut) {
    const uint64_t mib = TSegmentPlan::kLeastSplit;
    TSegmentPlan kept(100, {{90, 200}, {10, 20}, {50, 60}, {15, 30}});
    EXPECT_EQ(kept.Pieces(), (TByteRanges{{10, 30}, {50, 60}, {90, 100}}));
    EXPECT_EQ(kept.WrittenBytes(), 40u);
    EXPECT_EQ(kept.NextPiece(), (TByteRange{0, 10}));

    TSegmentPlan plan(4 * mib);
    const int first = plan.Open({0, 4 * mib});
    plan.Send(first);
    ASSERT_TRUE(plan.Verify(first));
    const std::optional<TByteRange> half = plan.NextPiece();
    ASSERT_EQ(half, (TByteRange{2 * mib, 4 * mib}));
    const int second = plan.Open(*half);
    // Not proven yet: the first connection may go on past it.
    EXPECT_EQ(plan.Room(first, 3 * mib), 3 * mib);
    ASSERT_TRUE(plan.Verify(second));
    EXPECT_EQ(plan.Room(first, 3 * mib), 2 * mib);
    plan.Written(first, 2 * mib);
    EXPECT_TRUE(plan.CutShort(first));
    plan.Close(first);
    plan.Written(second, mib + 1);
    // What is left is less than a split is worth.
    EXPECT_EQ(plan.NextPiece(), std::nullopt);
    const int late = plan.Open({3 * mib + 1, 4 * mib});
    plan.Written(second, mib - 1);
    EXPECT_FALSE(plan.Verify(late));
    EXPECT_EQ(plan.Room(late, 10), 0u);
    EXPECT_TRUE(plan.Done());
    EXPECT_EQ(plan.WrittenBytes(), 4 * mib);
}

// The journal gives back what was recorded while its ".part" is there, never a password, and
// reads a damaged file as fewer entries, never as a crash or a wrong target.
TEST(DownloadJournal, KeepsWhatCanGoOnAndSurvivesDamage) {
    TTempFolder dir;
    TDownloadJournal journal(dir.File("state/sorlen/downloads"));
    const TJournalEntry a{"http://a.test/v?x=1",
                          "id=1\nsecond=2",
                          dir.File("a.flv"),
                          {5000, "\"e\"", "Wed, 09 Dec 2026 08:00:00 GMT", false},
                          TByteRanges{{0, 100}, {2048, 5000}}};
    const TJournalEntry b{"http://b.test/v", "", dir.File("b.mp4"), {-1, "", "", true}, {}};
    for (const TJournalEntry& e : {a, b}) WriteFile(TDownloadJob::PartNameFor(e.Target), "x");
    journal.Record(a);
    journal.Record(b);
    journal.Record({"http://user:secret@c.test/v", "", dir.File("c.flv"), {}, TByteRanges{}});
    WriteFile(TDownloadJob::PartNameFor(dir.File("c.flv")), "x");
    EXPECT_EQ(journal.Unfinished(), (std::vector<TJournalEntry>{a, b}));
    EXPECT_EQ(ReadFile(journal.Path()).find("secret"), std::string::npos);
    std::filesystem::remove(TDownloadJob::PartNameFor(b.Target));
    EXPECT_EQ(journal.Unfinished(), std::vector<TJournalEntry>{a});
    EXPECT_EQ(ReadFile(journal.Path()).find("b.test"), std::string::npos);
    journal.Forget(a.Target);
    EXPECT_TRUE(journal.Unfinished().empty());

    const std::string head = "Sorlen unfinished downloads 1\n";
    const std::string target = "target=" + a.Target + "\n";
    const struct {
        std::string Text;
        std::size_t Entries;
    } damaged[] = {
        {std::string("\0\xff\x01garbage\n\n", 12), 0},
        {"Other program 1\nurl=http://a.test/\n" + target, 0},
        {head + "url=http://a.test/\ntarg", 0},
        {head + "url=http://a.test/\ntarget=a.flv\n", 0},
        {head + "url=http://a.test/\n" + target + "total=12x\n", 1},
        {head + "url=http://a.test/\n" + target + "total=-7\netag\n\\\n", 1},
        {head + "url=http://a.test/\n" + target + "pieces=0-10,30-20\n", 1},
        {head + "url=http://a.test/\n" + target + "pieces=0-10,x\n", 1},
    };
    for (const auto& row : damaged) {
        WriteFile(journal.Path(), row.Text);
        const std::vector<TJournalEntry> left = journal.Unfinished();
        ASSERT_EQ(left.size(), row.Entries) << row.Text;
        for (const TJournalEntry& e : left) {
            EXPECT_EQ(e.Validators.Total, -1);
            // Pieces that cannot be read are not trusted, nor is the file's size.
            if (row.Text.find("pieces=") != std::string::npos) {
                EXPECT_EQ(e.Pieces, TByteRanges{}) << row.Text;
            }
        }
    }
}
