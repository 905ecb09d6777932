// The log's line list without a window system: a fake control that applies
// every change it is told, and a queue of posted calls that the test runs as
// the window thread would. What the control shows must always equal the
// list; the bounds must hold for what is shown, for what waits, and for what
// one posted call does.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Deadline.h"
#include "toolkit/gui/MemoLines.h"

namespace {

using Lines = std::vector<String>;

// The control: shows what it is told, as a memo would.
class FakeView : public gui::LinesPeer {
public:
    void SetLines(const std::deque<String>& lines) override { shown.assign(lines.begin(), lines.end()); }
    void UpdateLines(std::size_t dropFirst, std::size_t dropLast, const std::vector<String>& lines) override {
        ASSERT_LE(dropFirst + dropLast, shown.size());
        shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(dropFirst));
        shown.resize(shown.size() - dropLast);
        shown.insert(shown.end(), lines.begin(), lines.end());
    }
    explicit FakeView(std::deque<String> initial) : shown(std::move(initial)) {}
    std::deque<String> shown;
};

// The window thread's queue of posted calls.
class PostQueue {
public:
    gui::MemoLines::PostCall poster() {
        return [this](std::function<void()> call) {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        };
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Runs the calls posted so far (not those they post); returns how many.
    std::size_t runPosted() {
        std::deque<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            calls.swap(calls_);
        }
        for (auto& call : calls) call();
        return calls.size();
    }
    // Runs calls until none is left; returns how many ran.
    std::size_t drain() {
        std::size_t ran = 0;
        while (std::size_t n = runPosted()) ran += n;
        return ran;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};

constexpr gui::MemoBounds kRoomy{100'000, 64u << 20, 2048};

struct Log {
    // The control is made showing the initial lines, as a backend's is.
    explicit Log(gui::MemoBounds bounds = kRoomy, Lines initial = {})
        : view{std::deque<String>(initial.begin(), initial.end())},
          lines(std::make_shared<gui::MemoLines>(view, std::move(initial), bounds, posts.poster())) {}

    // The list as a reader on the window thread sees it.
    Lines model() const {
        Lines out;
        for (int i = 0; i < lines->Count(); ++i) out.push_back(lines->Strings(i));
        return out;
    }
    Lines shown() const { return Lines(view.shown.begin(), view.shown.end()); }
    void add(const Lines& added) {
        for (const String& line : added) lines->Add(line);
    }

    FakeView view;
    PostQueue posts;
    std::shared_ptr<gui::MemoLines> lines;
};

// How added lines reach the list: all in one posted call, each line on its
// own (the fold line is rewritten in place), or one line a posted call.
enum class Delivery { OneBatch, FlushEach, BatchOfOne };

void deliver(Log& log, const Lines& added, Delivery way) {
    for (const String& line : added) {
        log.lines->Add(line);
        if (way == Delivery::FlushEach) log.lines->Flush();
    }
    log.posts.drain();
}

struct FoldCase {
    const char* name;
    Lines added;
    Lines shown;
};

TEST(toolkit_MemoLines, FoldsRunsOfIdenticalLinesHoweverTheyArrive) {
    const FoldCase cases[] = {
        {"distinct", {"a", "b", "a"}, {"a", "b", "a"}},
        {"one copy", {"a", "a"}, {"a", "... repeated 1 time"}},
        {"a run, then another line", {"a", "a", "a", "b"}, {"a", "... repeated 2 times", "b"}},
        {"two runs", {"a", "a", "b", "b", "b"}, {"a", "... repeated 1 time", "b", "... repeated 2 times"}},
        {"the fold text is itself a line",
         {"a", "a", "... repeated 1 time"},
         {"a", "... repeated 1 time", "... repeated 1 time"}},
        {"empty lines", {"", "", ""}, {"", "... repeated 2 times"}},
        {"a run after the initial lines", {"x", "x"}, {"x", "... repeated 1 time"}},
    };
    for (const auto& c : cases) {
        for (const Delivery way : {Delivery::OneBatch, Delivery::FlushEach, Delivery::BatchOfOne}) {
            SCOPED_TRACE(testing::Message() << c.name << ", delivery " << static_cast<int>(way));
            gui::MemoBounds bounds = kRoomy;
            if (way == Delivery::BatchOfOne) bounds.batchLines = 1;
            // The initial lines start no run: "x" is not folded into them.
            Log log(bounds, {"x"});
            deliver(log, c.added, way);
            Lines expected{"x"};
            expected.insert(expected.end(), c.shown.begin(), c.shown.end());
            EXPECT_EQ(log.model(), expected);
            EXPECT_EQ(log.shown(), expected);
        }
    }
}

TEST(toolkit_MemoLines, FoldingAtTheCapKeepsTheControlInStep) {
    // Three lines at most: the fold line is rewritten while the line it
    // counts, or the whole batch, scrolls out of the top.
    const FoldCase cases[] = {
        {"a run pushes out the top", {"1", "2", "3", "3", "3"}, {"2", "3", "... repeated 2 times"}},
        {"a new line after a run", {"1", "1", "2", "3"}, {"... repeated 1 time", "2", "3"}},
        {"runs longer than the cap", {"a", "a", "b", "b", "c", "c", "d"}, {"c", "... repeated 1 time", "d"}},
        {"more lines than the cap", {"1", "2", "3", "4", "5", "6", "7"}, {"5", "6", "7"}},
    };
    for (const auto& c : cases) {
        for (const Delivery way : {Delivery::OneBatch, Delivery::FlushEach, Delivery::BatchOfOne}) {
            SCOPED_TRACE(testing::Message() << c.name << ", delivery " << static_cast<int>(way));
            gui::MemoBounds bounds{3, 1 << 20, 2048};
            if (way == Delivery::BatchOfOne) bounds.batchLines = 1;
            Log log(bounds);
            deliver(log, c.added, way);
            EXPECT_EQ(log.model(), c.shown);
            EXPECT_EQ(log.shown(), c.shown);
        }
    }
}

struct BoundCase {
    const char* name;
    gui::MemoBounds bounds;
    Lines added;
    Lines kept;
};

TEST(toolkit_MemoLines, KeepsTheNewestLinesWithinItsBounds) {
    // Each line reaches the list in a batch of its own, as when the window
    // thread keeps up: the list's own bounds decide (what waits has its own,
    // below).
    const String longLine = String(100, 'h') + String(100, 't');
    const String cut = gui::MemoLines::CapLine(longLine, 128);
    ASSERT_LT(cut.size(), longLine.size());
    const BoundCase cases[] = {
        {"line cap", {3, 1 << 20, 2048}, {"1", "2", "3", "4", "5"}, {"3", "4", "5"}},
        {"within the bytes", {100, 12, 2048}, {"aaaa", "bbbb", "cccc"}, {"aaaa", "bbbb", "cccc"}},
        // Past the byte budget the oldest leave down to three quarters of it.
        {"past the bytes", {100, 12, 2048}, {"aaaa", "bbbb", "cccc", "dddd"}, {"cccc", "dddd"}},
        // The newest line stays whatever its size.
        {"one line over the bytes", {100, 3, 2048}, {"a", "bbbbbb"}, {"bbbbbb"}},
        {"a long line is cut", {100, 1 << 20, 128}, {longLine, "next"}, {cut, "next"}},
        // A fold line counts against the bytes like any other.
        {"fold lines count", {100, 30, 2048}, {"x", "x", "y", "y"}, {"y", "... repeated 1 time"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log log(c.bounds);
        deliver(log, c.added, Delivery::FlushEach);
        EXPECT_EQ(log.model(), c.kept);
        EXPECT_EQ(log.shown(), c.kept);
    }
}

TEST(toolkit_MemoLines, WhatWaitsForTheWindowThreadIsBounded) {
    // The window thread does not turn while a flood is added: one posted call
    // waits, not one a line, and what waits is what the list can keep, so
    // the window thread's work afterwards does not grow with the flood.
    Log log(gui::MemoBounds{50, 1 << 20, 2048, /*batchLines=*/1});
    for (int i = 0; i < 100'000; ++i) log.lines->Add("line " + std::to_string(i));
    EXPECT_EQ(log.posts.waiting(), 1u);
    EXPECT_LE(log.posts.drain(), 50u);
    ASSERT_EQ(log.model().size(), 50u);
    EXPECT_EQ(log.model().front(), "line 99950");
    EXPECT_EQ(log.model().back(), "line 99999");
    EXPECT_EQ(log.shown(), log.model());

    // A flood of one line waits as one entry, moved in by one call.
    for (int i = 0; i < 100'000; ++i) log.lines->Add("same");
    EXPECT_EQ(log.posts.drain(), 1u);
    const Lines model = log.model();
    ASSERT_EQ(model.size(), 50u);
    EXPECT_EQ(Lines(model.end() - 2, model.end()), (Lines{"same", "... repeated 99,999 times"}));
    EXPECT_EQ(log.shown(), log.model());
}

struct BatchCase {
    const char* name;
    std::size_t batchLines;
    std::size_t batchBytes;
    std::vector<std::size_t> lineBytes;    // the lines added, by size
    std::vector<std::size_t> perCall;      // lines each posted call moves in
};

TEST(toolkit_MemoLines, APostedCallMovesInOneBatchAtMost) {
    const BatchCase cases[] = {
        {"by lines", 3, 1 << 20, {1, 1, 1, 1, 1, 1, 1, 1}, {3, 3, 2}},
        {"by bytes", 100, 25, {10, 10, 10, 10, 10}, {2, 2, 1}},
        {"exactly the bytes", 100, 20, {10, 10, 10}, {2, 1}},
        // One line at least, however long.
        {"a line over the bytes", 100, 25, {40, 10, 40}, {1, 1, 1}},
        {"one call for all", 100, 1 << 20, {5, 5, 5}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log log(gui::MemoBounds{1000, 1 << 20, 2048, c.batchLines, c.batchBytes});
        Lines added;
        for (std::size_t i = 0; i < c.lineBytes.size(); ++i) {
            String line = std::to_string(i);
            added.push_back(line + String(c.lineBytes[i] - line.size(), '.'));
        }
        log.add(added);
        std::vector<std::size_t> perCall;
        std::size_t before = 0;
        // A call that moved nothing in and posted itself again would spin:
        // more calls than lines fail instead.
        while (perCall.size() <= added.size() && log.posts.runPosted() != 0) {
            perCall.push_back(log.view.shown.size() - before);
            before = log.view.shown.size();
        }
        EXPECT_EQ(perCall, c.perCall);
        EXPECT_EQ(log.shown(), added);
    }
}

TEST(toolkit_MemoLines, SetTextReplacesWhatWaitsAndStartsNoRun) {
    Log log(gui::MemoBounds{3, 1 << 20, 2048});
    log.add({"old", "older"});  // still waiting: part of the text replaced
    log.lines->SetText("1\n2\n3\n4\n");
    const Lines newest{"2", "3", "4"};  // the newest that fit
    EXPECT_EQ(log.model(), newest);
    EXPECT_EQ(log.shown(), newest);
    // The posted call for the replaced lines finds nothing left to move in.
    log.posts.drain();
    EXPECT_EQ(log.shown(), newest);
    // The last line of the new text is not folded with the next one added.
    log.lines->Add("4");
    log.posts.drain();
    EXPECT_EQ(log.model(), (Lines{"3", "4", "4"}));
    EXPECT_EQ(log.shown(), log.model());
    // Clear ends a run too.
    log.lines->Add("4");
    log.lines->Clear();
    log.lines->Add("4");
    log.posts.drain();
    EXPECT_EQ(log.model(), (Lines{"4"}));
    EXPECT_EQ(log.shown(), log.model());
}

TEST(toolkit_MemoLines, ACallPostedForAListThatIsGoneDoesNothing) {
    Log log;
    log.add({"a"});
    log.lines->Detach();
    EXPECT_EQ(log.shown(), (Lines{"a"}));  // Detach moved it in, then let go
    log.add({"b"});
    log.lines.reset();
    // The calls posted for "a" and "b" run after the list is gone; ASan
    // sees any use of the freed list here.
    log.posts.drain();
    EXPECT_EQ(log.view.shown, (std::deque<String>{"a"}));
}

// "t<thread>:<n>", and the checks that each thread's lines all came, in order.
String threadLine(int thread, int n) { return "t" + std::to_string(thread) + ":" + std::to_string(n); }

void expectEveryLineInOrder(const Lines& lines, int threads, int perThread) {
    std::vector<int> next(static_cast<std::size_t>(threads), 0);
    for (const String& line : lines) {
        const auto colon = line.find(':');
        ASSERT_NE(colon, String::npos) << line;
        const int t = std::stoi(line.substr(1, colon - 1));
        const int n = std::stoi(line.substr(colon + 1));
        ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order";
        ++next[static_cast<std::size_t>(t)];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], perThread) << "thread " << t;
}

TEST(toolkit_MemoLines, ThreadsAddWithoutWaitingForTheWindowThread) {
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    gui::MemoBounds bounds = kRoomy;
    bounds.batchLines = 100;  // many posted calls, each racing the adders
    for (const bool windowTurns : {false, true}) {
        SCOPED_TRACE(windowTurns ? "the window thread drains meanwhile" : "the window thread waits");
        Log log(bounds);
        std::vector<std::future<void>> adders;
        for (int t = 0; t < kThreads; ++t)
            adders.push_back(std::async(std::launch::async, [&, t] {
                for (int n = 0; n < kLines; ++n) log.lines->Add(threadLine(t, n));
            }));
        // An Add that waited for the window thread would never finish while
        // it does not turn: the deadline fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + tests::Scaled(std::chrono::seconds(30));
        for (auto& adder : adders) {
            while (adder.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                if (windowTurns) {
                    if (log.posts.runPosted() == 0) std::this_thread::yield();
                } else {
                    adder.wait_until(deadline);
                }
            }
        }
        log.posts.drain();
        const Lines lines = log.model();
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
        expectEveryLineInOrder(lines, kThreads, kLines);
        EXPECT_EQ(log.shown(), lines);
    }
}

TEST(toolkit_MemoLines, ReadersOnTheWindowThreadSeeEveryLineAddedBefore) {
    Log log(gui::MemoBounds{100, 1 << 20, 2048});
    std::thread([&] { log.add({"from a thread", "and another"}); }).join();
    // Before the posted call has run.
    EXPECT_EQ(log.lines->Count(), 2);
    EXPECT_EQ(log.lines->Strings(1), "and another");
#ifdef _WIN32
    EXPECT_EQ(log.lines->Text(), "from a thread\r\nand another\r\n");
#else
    EXPECT_EQ(log.lines->Text(), "from a thread\nand another\n");
#endif
    EXPECT_THROW(log.lines->Strings(2), Exception);
    EXPECT_THROW(log.lines->Strings(-1), Exception);
    EXPECT_EQ(log.shown(), (Lines{"from a thread", "and another"}));
}

}  // namespace
