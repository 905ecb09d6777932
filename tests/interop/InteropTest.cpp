/*
 * Runs a real client against the server and judges the outcome from both ends. SetUp() has to
 * locate the client and start the server before the other methods are of use. transfers() and
 * isRefused() note how many events the server has recorded, run the client and then judge only
 * what was added, so one test can run several clients in turn. Both leave the run in lastRun_,
 * which context() puts into the failure messages. runRow() builds on transfers() and then recovers
 * the request from the recorded datagrams through ParseRequest().
 */
#include "tests/interop/InteropTest.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <cctype>

namespace tests {

using namespace std::chrono_literals;

namespace {

// Completion events may trail the client's exit a little: a downloading
// client exits on the last DATA, before the engine has read the final ACK.
constexpr auto kCompletionDeadline = 10s;

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 may become.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::optional<Request> ParseRequest(const std::vector<std::uint8_t>& datagram) {
    if (datagram.size() < 2) return std::nullopt;
    Request request;
    // The opcode is big-endian: the bytes 0 and 2 give 0 << 8 | 2 = 2, a WRQ.
    request.opcode = datagram[0] << 8 | datagram[1];
    if (request.opcode != 1 && request.opcode != 2) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    // A field is stored only when its terminating zero byte is reached, so an unterminated tail is
    // dropped. The bytes "a", 0, "octet", 0 after the opcode give two fields, the least a request
    // may have.
    for (std::size_t i = 2; i < datagram.size(); ++i) {
        if (datagram[i] == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(static_cast<char>(datagram[i]));
        }
    }
    if (fields.size() < 2) return std::nullopt;
    request.fileName = fields[0];
    request.mode = fields[1];
    // Names and values alternate from field 2 on. The bound i + 1 drops a name without a value: of
    // five fields, 2 and 3 form a pair and 4 is ignored. If a name is repeated, its last value
    // wins.
    for (std::size_t i = 2; i + 1 < fields.size(); i += 2) request.options[Lower(fields[i])] = fields[i + 1];
    return request;
}

void InteropTest::SetUp() {
    // A failed assertion returns from here, so the server is not started, and GoogleTest then
    // skips the test body.
    ASSERT_TRUE(LocateClient(client_, program_));
    server_.start();
}

std::string InteropTest::context() const { return lastRun_.describe() + server_.statusText(); }

::testing::AssertionResult InteropTest::transfers(const std::vector<std::string>& argv, bool upload,
                                                  std::chrono::milliseconds timeout) {
    // Taken before the client runs; counted afterwards, this transfer's own completion could
    // already be included and the wait below would expect one too many.
    const std::size_t before = server_.completions().size();
    lastRun_ = RunChild(argv, timeout);
    if (std::getenv("INTEROP_SHOW_OUTPUT") != nullptr) std::cout << context() << std::endl;
    if (!lastRun_.succeeded()) return ::testing::AssertionFailure() << "the client failed\n" << context();
    if (!server_.waitForCompletions(before + 1, kCompletionDeadline))
        return ::testing::AssertionFailure() << "the client succeeded but the engine raised no completion event\n"
                                             << context();
    auto completions = server_.completions();
    // The wait shows that at least one event came; this snapshot also catches a second one. Once
    // the count is exact, the last element must belong to this run.
    if (completions.size() != before + 1)
        return ::testing::AssertionFailure() << completions.size() - before << " completion events for one transfer\n"
                                             << context();
    const Completion& c = completions.back();
    if (!c.success)
        return ::testing::AssertionFailure() << "the client succeeded but the engine reports the transfer failed\n"
                                             << context();
    if (c.write != upload)
        return ::testing::AssertionFailure() << "the completion event reports writeOperation=" << c.write << " for "
                                             << (upload ? "an upload" : "a download") << "\n"
                                             << context();
    if (upload && c.hadStream)
        return ::testing::AssertionFailure() << "the completion event handed back an upload's stream although the "
                                                "write handler set free-on-complete\n"
                                             << context();
    // An IPv4 client reaches the dual-stack socket as ::ffff:127.0.0.1 and
    // must still be reported in dotted form.
    if (c.peer.PeerIP != "127.0.0.1" && c.peer.PeerIP != "::1")
        return ::testing::AssertionFailure() << "the completion event names the peer '" << c.peer.PeerIP
                                             << "', expected a loopback address in plain form\n"
                                             << context();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InteropTest::isRefused(const std::vector<std::string>& argv, const char* failureText) {
    const std::size_t accessesBefore = server_.accesses().size();
    const std::size_t completionsBefore = server_.completions().size();
    lastRun_ = RunChild(argv, 30s);
    // Checked before the exit status, because a client that was killed or never started also did
    // not succeed, yet says nothing about a refusal.
    if (!lastRun_.started || lastRun_.timedOut || lastRun_.signal != 0)
        return ::testing::AssertionFailure() << "the client did not end by itself\n" << context();
    if (failureText != nullptr) {
        if (lastRun_.output.find(failureText) == std::string::npos)
            return ::testing::AssertionFailure() << "the client's output lacks \"" << failureText << "\"\n"
                                                 << context();
    } else if (lastRun_.exitCode == 0) {
        return ::testing::AssertionFailure() << "the client reports success for a refused request\n" << context();
    }
    auto accesses = server_.accesses();
    // Only new entries count, and only a grant fails the check. A request that never reached the
    // access handler adds no entry and passes.
    for (std::size_t i = accessesBefore; i < accesses.size(); ++i)
        if (accesses[i].granted)
            return ::testing::AssertionFailure() << "the access handler granted '" << accesses[i].requestedName << "'\n"
                                                 << context();
    if (server_.completions().size() != completionsBefore)
        return ::testing::AssertionFailure() << "a completion event for a refused request\n" << context();
    return ::testing::AssertionSuccess();
}

Request InteropTest::lastRequest() const {
    auto datagrams = server_.datagrams();
    // Searches from the newest datagram back, since the DATA or ACK packets that follow a request
    // do not parse as one. If the client repeated its request, the latest copy is returned.
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it)
        if (auto request = ParseRequest(*it)) return *request;
    // This failure is not fatal: the caller goes on with an empty Request whose opcode is 0.
    ADD_FAILURE() << "the server saw no request\n" << context();
    return {};
}

void InteropTest::runRow(const TransferRow& row) {
    const std::string name = std::string(client_.package) + "-" + row.label + ".bin";
    const std::filesystem::path source = (row.upload ? server_.local() : server_.share()) / name;
    const std::filesystem::path target = (row.upload ? server_.share() : server_.local()) / name;
    const auto bytes = WriteRandomFile(source, row.size, std::hash<std::string>{}(name));
    // The client's own side in either direction: the file it reads for an upload, or the one it
    // writes for a download.
    const std::string local = (row.upload ? source : target).string();

    // Has to come first, as it fills lastRun_ and the recorded datagrams that the checks below
    // read. A failed transfer ends the row here.
    ASSERT_TRUE(transfers(transferArgv(row.upload, name, local, row.args), row.upload, row.timeout));
    EXPECT_TRUE(HasContent(target, bytes)) << context();

    Request request = lastRequest();
    EXPECT_EQ(request.opcode, row.upload ? 2 : 1);
    EXPECT_EQ(request.fileName, name);
    EXPECT_EQ(Lower(request.mode), "octet");
    if (row.asksNothing) {
        EXPECT_TRUE(request.options.empty()) << "the client was told to send no options";
    }
    // Turns the size placeholder into the row's real size: for a 512-byte row it yields "512",
    // while a literal such as "1468" passes through unchanged.
    auto valueOf = [&](const std::string& value) { return value == kSizeValue ? std::to_string(row.size) : value; };
    // Options the client sends beyond those listed are accepted here; only asksNothing forbids
    // them.
    for (const auto& [option, value] : row.asks) {
        auto it = request.options.find(option);
        if (it == request.options.end())
            ADD_FAILURE() << "the request lacks the option " << option << " (the row exercises nothing)";
        else EXPECT_EQ(it->second, valueOf(value)) << "option " << option;
    }

    const auto oack = reportedOack(lastRun_.output);
    if (oack) {
        // RFC 2347: the OACK carries only options the client asked for.
        for (const auto& [option, value] : *oack)
            EXPECT_TRUE(request.options.count(option))
                << "the OACK carries " << option << "=" << value << ", which the client did not ask for\n"
                << context();
    }
    for (const auto& [option, value] : row.grants) {
        if (!oack) {
            ADD_FAILURE() << "the client reports no OACK, so the row's grants cannot be checked\n" << context();
            // One failure is enough, because without an OACK every remaining grant would fail for
            // the same reason.
            break;
        }
        auto it = oack->find(option);
        if (it == oack->end()) ADD_FAILURE() << "the OACK lacks " << option << "\n" << context();
        else EXPECT_EQ(it->second, valueOf(value)) << "granted " << option << "\n" << context();
    }
}

// With this default the OACK checks in runRow() are skipped, and a row that lists grants fails. A
// fixture with such rows must override it to parse its client's output.
std::optional<std::map<std::string, std::string>> InteropTest::reportedOack(const std::string&) const {
    return std::nullopt;
}

}  // namespace tests
