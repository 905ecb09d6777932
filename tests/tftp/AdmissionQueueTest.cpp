// The queue of requests waiting for room, without the network: what it
// admits and in which order, what its bounds drop or refuse (and with which
// answer), when a request has waited too long, whose transfers it names to
// be ended for room, and that a queued request's retransmission stays a
// repeat until the queue lets go of it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tftp/AdmissionQueue.h"

using namespace tftp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kGrant = 64 * 1024;
const Clock::time_point t0 = Clock::now();

// A read request for name from address, as the admission queues it.
QueuedRequest Queued(const std::string& name, const std::string& address, Clock::time_point at = t0) {
    QueuedRequest q;
    q.request.filename = name;
    q.peer = asio::ip::udp::endpoint(asio::ip::make_address(address), 2000);
    q.source = SourceOf(q.peer.address());
    q.queued = at;
    q.datagram.assign(30, 1);
    return q;
}

// A budget of transfers transfers, each of one grant.
std::shared_ptr<Budget> BudgetFor(std::size_t transfers, std::size_t unheardPerSource = 64) {
    BudgetLimits limits;
    limits.transfers = transfers;
    limits.descriptors = transfers * Reservation::kDescriptors;
    limits.memory = transfers * kGrant;
    limits.unheardPerSource = unheardPerSource;
    return std::make_shared<Budget>(limits, [] {});
}

std::vector<std::string> Names(const std::vector<QueuedRequest>& requests) {
    std::vector<std::string> names;
    for (const auto& q : requests) names.push_back(q.request.filename);
    return names;
}

std::vector<std::string> Names(const std::vector<std::pair<QueuedRequest, Reservation>>& ready) {
    std::vector<std::string> names;
    for (const auto& [q, reservation] : ready) names.push_back(q.request.filename);
    return names;
}

void ExpectOutOfResources(const TftpError& error) {
    EXPECT_EQ(error.code, ErrorCode::NotDefined);
    EXPECT_EQ(error.message, "Server out of resources, try again later");
}

struct BoundsCase {
    const char* what;
    QueueBounds bounds;
    std::vector<std::pair<std::string, std::string>> arrivals;  ///< name, address; oldest first
    std::vector<std::string> refused;                           ///< told ERROR 0
    std::vector<std::string> admitted;                          ///< once room frees, in order
    std::uint64_t dropped;
};

QueueBounds Bounds(std::size_t perSource, std::size_t total, std::size_t bytes = 16u << 20) {
    QueueBounds b;
    b.perSource = perSource;
    b.total = total;
    b.bytes = bytes;
    b.maxWait = 8000ms;
    return b;
}

// What one 30-byte request holds while it waits.
constexpr std::size_t kHeld = 30 * 2 + 256;

}  // namespace

TEST(tftp_AdmissionQueue, OrderAndBounds) {
    const std::string a = "192.0.2.1", b = "192.0.2.2", c = "192.0.2.3";
    const BoundsCase cases[] = {
        {"under its bounds the newest goes first", Bounds(4, 8),
         {{"a1", a}, {"b1", b}, {"a2", a}, {"c1", c}}, {}, {"c1", "a2", "b1", "a1"}, 0},
        {"a source past its bound loses its own oldest, unanswered", Bounds(2, 8),
         {{"a1", a}, {"b1", b}, {"a2", a}, {"a3", a}}, {}, {"a3", "a2", "b1"}, 1},
        {"past the total bound the oldest of all is refused", Bounds(4, 2),
         {{"a1", a}, {"b1", b}, {"c1", c}, {"a2", a}}, {"a1", "b1"}, {"a2", "c1"}, 2},
        {"past the byte bound the oldest of all is refused", Bounds(4, 8, 3 * kHeld),
         {{"a1", a}, {"b1", b}, {"c1", c}, {"a2", a}}, {"a1"}, {"a2", "c1", "b1"}, 1},
        {"an IPv6 /64 is one source", Bounds(1, 8),
         {{"x1", "2001:db8::1"}, {"x2", "2001:db8::2"}, {"y1", "2001:db8:0:1::1"}}, {}, {"y1", "x2"}, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        AdmissionQueue queue(row.bounds);
        std::vector<std::string> refused;
        for (const auto& [name, address] : row.arrivals) {
            QueueRefusal r = queue.enqueue(Queued(name, address));
            for (const auto& n : Names(r.requests)) refused.push_back(n);
            if (!r.requests.empty()) {
                ExpectOutOfResources(r.error);
                EXPECT_NE(r.why.find("MaxQueuedRequests"), std::string::npos) << r.why;
            }
        }
        EXPECT_EQ(refused, row.refused);
        EXPECT_EQ(queue.dropped(), row.dropped);
        auto budget = BudgetFor(100);
        QueueTurn turn = queue.turn(*budget, kGrant, t0);
        EXPECT_EQ(Names(turn.ready), row.admitted);
        EXPECT_TRUE(turn.expired.requests.empty());
        EXPECT_TRUE(queue.empty());
    }
}

TEST(tftp_AdmissionQueue, ARequestThatWaitedPastTheWaitIsRefused) {
    AdmissionQueue queue(Bounds(4, 8));
    auto budget = BudgetFor(1);
    Shortage why = Shortage::None;
    Reservation busy = budget->reserve("192.0.2.9", kGrant, why);
    ASSERT_TRUE(busy);
    queue.enqueue(Queued("old", "192.0.2.1", t0));
    queue.enqueue(Queued("young", "192.0.2.2", t0 + 5s));

    QueueTurn turn = queue.turn(*budget, kGrant, t0 + 8s);  // exactly the wait: still in time
    EXPECT_TRUE(turn.expired.requests.empty());
    EXPECT_TRUE(turn.ready.empty());

    turn = queue.turn(*budget, kGrant, t0 + 8001ms);
    EXPECT_EQ(Names(turn.expired.requests), std::vector<std::string>{"old"});
    ExpectOutOfResources(turn.expired.error);
    EXPECT_NE(turn.expired.why.find("8000 ms"), std::string::npos) << turn.expired.why;
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.dropped(), 1u);

    busy.release();
    turn = queue.turn(*budget, kGrant, t0 + 8002ms);
    EXPECT_EQ(Names(turn.ready), std::vector<std::string>{"young"});
}

TEST(tftp_AdmissionQueue, WhoIsShortOfRoomNamesWhatMayBeEndedAFewTimesASecond) {
    // A source at its bound of unheard transfers waits while others go, and
    // its silent transfers are named at most twice a second.
    {
        AdmissionQueue queue(Bounds(4, 8));
        auto budget = BudgetFor(10, 1);
        Shortage why = Shortage::None;
        Reservation unheard = budget->reserve("192.0.2.1", kGrant, why);
        ASSERT_TRUE(unheard);
        queue.enqueue(Queued("a1", "192.0.2.1"));
        queue.enqueue(Queued("b1", "192.0.2.2"));
        QueueTurn turn = queue.turn(*budget, kGrant, t0 + 1s);
        EXPECT_EQ(Names(turn.ready), std::vector<std::string>{"b1"});
        EXPECT_EQ(turn.silentSources, std::vector<std::string>{"192.0.2.1"});
        EXPECT_EQ(turn.dallyingToEnd, 0u);
        EXPECT_TRUE(queue.turn(*budget, kGrant, t0 + 1100ms).silentSources.empty());
        EXPECT_EQ(queue.turn(*budget, kGrant, t0 + 1600ms).silentSources, std::vector<std::string>{"192.0.2.1"});
        unheard.heard();
        EXPECT_EQ(Names(queue.turn(*budget, kGrant, t0 + 1700ms).ready), std::vector<std::string>{"a1"});
    }
    // The server out of room: nothing goes, and as many dallying uploads as
    // requests wait are named, at most every 20 ms.
    {
        AdmissionQueue queue(Bounds(4, 8));
        auto budget = BudgetFor(1);
        Shortage why = Shortage::None;
        Reservation busy = budget->reserve("192.0.2.9", kGrant, why);
        ASSERT_TRUE(busy);
        queue.enqueue(Queued("a1", "192.0.2.1"));
        queue.enqueue(Queued("b1", "192.0.2.2"));
        QueueTurn turn = queue.turn(*budget, kGrant, t0 + 1s);
        EXPECT_TRUE(turn.ready.empty());
        EXPECT_EQ(turn.dallyingToEnd, 2u);
        EXPECT_EQ(queue.turn(*budget, kGrant, t0 + 1010ms).dallyingToEnd, 0u);
        EXPECT_EQ(queue.turn(*budget, kGrant, t0 + 1030ms).dallyingToEnd, 2u);
    }
}

TEST(tftp_AdmissionQueue, AQueuedRequestsRetransmissionIsARepeatUntilTheQueueDropsIt) {
    RequestClaims claims;
    AdmissionQueue queue(Bounds(1, 8));
    const std::string key = "192.0.2.1:2000\nRRQ first";
    QueuedRequest first = Queued("first", "192.0.2.1");
    ASSERT_EQ(claims.claim(key, first.claim), ClaimResult::Claimed);
    queue.enqueue(std::move(first));

    RequestClaim again;
    EXPECT_EQ(claims.claim(key, again), ClaimResult::Repeat);  // queued: not queued twice

    // Its source's newer request displaces it, and with it its claim: the
    // client's next retransmission is a request of its own again.
    queue.enqueue(Queued("second", "192.0.2.1"));
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(claims.claim(key, again, Clock::now() + 1ms), ClaimResult::Claimed);
}
