#pragma once
// TTrivialFTPServer: the TFTP server component (RFC 1350 with the option
// extensions of RFC 2347, 2348, 2349 and 7440). It owns its sockets and worker
// threads; the program decides where files live through the access events and
// hears about everything else through the notice events.
//
// Threads:
//  - configuration, SetActive and Active belong to one controlling thread
//    (the window's thread in the program); they are not safe to call
//    concurrently with each other;
//  - every event is raised on one of the component's own threads (threaded
//    events), possibly several at once for different transfers; a handler may
//    block, but only its own transfer waits;
//  - after SetActive(false) returns, no handler is running and none will be
//    called until the next activation.
//
// Inside: a listening thread takes requests (Listener), an event thread
// accepts or refuses each (Admission), one io_context per worker thread runs
// the transfers (Worker; each on one thread, nothing shared per block), and
// a pool of event threads raises the events (ServerEvents), growing while
// handlers block. Every transfer has its own socket (its TID) and timer.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "toolkit/rtl/Classes.h"
#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

/// The client of a transfer, as events report it.
struct TPeerInfo {
    String PeerIP;               ///< "192.0.2.7" for IPv4 clients (never "::ffff:…"), "2001:db8::7" for IPv6
    std::uint16_t PeerPort = 0;  ///< the client's port (its TID)
};

/// A listening socket: where it is bound and, in OnUDPRead, who sent the datagram.
struct TSocketBinding {
    String IP;                   ///< local address; empty means every local address (IPv6 and IPv4)
    std::uint16_t Port = 0;      ///< local port
    String PeerIP;               ///< sender of the datagram being reported (OnUDPRead only)
    std::uint16_t PeerPort = 0;  ///< sender's port (OnUDPRead only)
};

/// Status codes passed with OnStatus texts.
enum TStatusCode : int {
    tsListening = 1,   ///< the server is bound and serving (one text per binding)
    tsRequest = 2,     ///< a request arrived: name, peer, mode, negotiated options
    tsProgress = 3,    ///< a long transfer's progress, a few seconds apart
    tsComplete = 4,    ///< a transfer ended well: bytes, seconds, rate
    tsFailed = 5,      ///< a transfer or request failed, with the reason
    tsStopped = 6,     ///< the server stopped listening
    tsInfo = 7,        ///< anything else worth an operator's attention
};

class TTrivialFTPServer;

/// Engine tuning. The defaults suit a production server; tests and
/// benchmarks shorten the times. Read at SetActive(true).
struct TTFTPTuning {
    int RetransmitTimeoutMs = 1000;     ///< first retransmission timeout, unless a client sets "timeout"
    int MaxRetransmitTimeoutMs = 8000;  ///< exponential backoff stops doubling here
    int MaxRetries = 5;                 ///< retransmissions before a transfer fails with ERROR 0
    /// After an upload's last ACK, how long a repeated last block is re-ACKed.
    /// It must outlast the client's retransmission interval (5 s for tftp-hpa
    /// and atftp), or a lost last ACK leaves the client failing a stored
    /// upload; a client's RFC 2349 timeout raises it to twice that timeout.
    int DallyMs = 10000;
    int WorkerThreads = 0;              ///< transfer threads (one io_context each); 0: one per core (at most 8), more as transfers pile up (16 a worker, up to 64)
    int HandlerThreads = 2;             ///< event threads kept ready; more are added while handlers block
    int ProgressIntervalMs = 5000;      ///< tsProgress notes for long transfers; 0 disables them
    int MaxBlockSize = 65464;           ///< blksize ceiling before the path MTU lowers it further
    std::int64_t WindowBudgetBytes = 212992;  ///< a client's assumed receive buffer: windowsize is lowered so a window fits
    int SocketBufferBytes = 4 << 20;    ///< SO_RCVBUF/SO_SNDBUF asked for on every socket
    /// A transfer alone on its worker thread polls for its peer's answer
    /// this long before sleeping (lock-step speed is one round trip a block,
    /// and a wake-up from sleep adds to each); it sleeps instead for a while
    /// when polling does not pay (a peer slower than that, the poller
    /// pre-empted, no core to spare for the client). 0: never poll.
    int SpinMicroseconds = 100;
    /// Downloads served at full speed at once; younger ones queue behind
    /// them, oldest first, each still answered within 200 ms (so every
    /// client keeps waiting), which lets the older ones finish early
    /// instead of every one finishing late together. -1: eight a core;
    /// 0: no bound.
    int FullFlightTransfers = -1;
    /// Datagrams from the listening sockets waiting for an event thread, at
    /// most (and at most 16 MiB of them); beyond that a flood is dropped
    /// unread and counted in a tsInfo note, so it cannot exhaust memory.
    int MaxQueuedDatagrams = 4096;
    /// The server-wide budget. Under it nobody waits or is refused; a
    /// request that does not fit waits in the admission queue below and is
    /// admitted as transfers end, and a transfer that would not fit whole
    /// is granted a smaller window (and, near the end of the memory, a
    /// smaller block) instead. Transfers at once:
    int MaxTransfers = 10000;
    /// Descriptors the transfers may hold (two each: socket and file); 0:
    /// the process's limit (raised to its hard limit) less what is open at
    /// start and a reserve for the worker threads, the log and the window.
    int MaxDescriptors = 0;
    /// Memory the transfers may hold (their rings of blocks and buffers).
    /// One transfer takes at most an eighth of what is left, so the last
    /// of the budget goes to many small windows, not to a few large ones.
    std::int64_t MaxTransferMemoryBytes = std::int64_t{256} << 20;
    /// Transfers that have never heard from their peer (a spoofed or
    /// stalled request looks like that; a real client answers within a
    /// round trip), per IPv4 address and per IPv6 /64. Beyond it requests
    /// of that source wait in the queue; one of its unheard transfers is
    /// ended for room only once it has been silent for three of its own
    /// timeouts (three resends unanswered), never because more requests
    /// arrived.
    int MaxUnheardPerSource = 64;
    /// The admission queue: requests waiting for room, in total and per
    /// source. Past the source's bound its oldest is dropped unanswered
    /// (its client, if real, retransmits); past the total the oldest of all
    /// is answered ERROR 0 "out of resources". Both are counted in a note.
    int MaxQueuedRequests = 4096;
    int MaxQueuedPerSource = 1024;
    /// How long a request may wait in the queue before its client is told
    /// ERROR 0 "out of resources" (a client has given up by then).
    int MaxQueueWaitMs = 8000;
};

/// What the transfers hold and what waits, against the budget. Read with
/// TTrivialFTPServer::Load().
struct TTFTPLoad {
    std::size_t transfers = 0;         ///< granted transfers whose socket is still open (dallying ones too)
    std::size_t unheard = 0;           ///< of those, the ones that never heard from their peer
    std::size_t descriptors = 0;       ///< descriptors they are counted for
    std::uint64_t memoryBytes = 0;     ///< memory they are granted
    std::size_t queued = 0;            ///< requests waiting in the admission queue
    std::uint64_t queueDropped = 0;    ///< requests dropped from the queue so far (per-source bound, age, total)
    std::size_t maxTransfers = 0;      ///< the budget in force
    std::size_t maxDescriptors = 0;
    std::uint64_t maxMemoryBytes = 0;
};

/// OnReadFile / OnWriteFile. Arrives with grantAccess true and stream empty.
/// fileName: in, the name from the request; out, what the handler made of it
/// (the full path, used in status texts). grantAccess false refuses the
/// request (the client gets ERROR 1 when the file does not exist, else 2).
/// Otherwise stream must hold the stream to transfer on. freeStreamOnComplete
/// true asks the component to release the stream itself; the completion event
/// then hands back none. Called on a component thread.
using TAccessFileEvent = std::function<void(TObject* sender, String& fileName, const TPeerInfo& peer,
                                            bool& grantAccess, std::unique_ptr<TStream>& stream,
                                            bool& freeStreamOnComplete)>;

/// OnTransferComplete: exactly once for every granted transfer, whether it
/// succeeded or failed (timeout, client error, disk full, stop). stream is the
/// transfer's stream, handed over to the handler to release, or null when the
/// component released it (freeStreamOnComplete). success is true for a
/// transfer that delivered everything, and for a size probe (a client that
/// read tsize from the OACK and ended with ERROR 8, as UEFI firmware does).
/// Called on a component thread.
using TTransferCompleteEvent = std::function<void(TObject* sender, bool success, const TPeerInfo& peer,
                                                  std::unique_ptr<TStream> stream, bool writeOperation)>;

/// OnStatus: a line for the operator. Called on a component thread.
using TStatusEvent = std::function<void(TObject* sender, int statusCode, const String& text)>;

/// OnUDPRead: every datagram received on a listening socket (requests, and
/// anything else sent to the server's port). Called on a component thread.
using TUDPReadEvent = std::function<void(TObject* sender, std::span<const std::uint8_t> data,
                                         const TSocketBinding& binding)>;

class TTrivialFTPServer : public TComponent {
public:
    /// Controlling thread. Inactive, default port 69, no bindings.
    explicit TTrivialFTPServer(TComponent* owner);
    /// Controlling thread. Stops the server first when it is active.
    ~TTrivialFTPServer() override;

    // --- settings: controlling thread, while inactive ------------------------

    /// The port used by bindings whose Port is 0, and by the implicit binding
    /// when there is none. Any value is stored; SetActive(true) refuses ports
    /// outside 0..65535.
    void SetDefaultPort(int port);
    /// The stored default port. Controlling thread.
    int DefaultPort() const;

    /// The listening sockets. A binding with an empty IP serves every local
    /// address, IPv6 and IPv4 on one dual-stack socket (IPv4 alone where the
    /// machine has no IPv6). With one binding, SetDefaultPort decides its port:
    /// the binding preset with the default port follows SetDefaultPort.
    std::vector<TSocketBinding>& Bindings();

    /// SO_BROADCAST on the listening sockets.
    /// Where the system refuses it, the server serves without and says so
    /// in an OnStatus note.
    void SetBroadcastEnabled(bool enabled);
    /// The broadcast setting. Controlling thread.
    bool BroadcastEnabled() const;

    /// Events raised on the component's threads. Only true is supported: the
    /// component has no window thread to hand events to.
    /// SetActive(true) raises Exception when it is false.
    void SetThreadedEvent(bool threaded);
    /// The threaded-event setting. Controlling thread.
    bool ThreadedEvent() const;

    // Events. Assign them on the controlling thread while inactive: the
    // component takes its copy at SetActive(true). Raised on its threads.

    /// A read request (download) asks for a stream.
    TAccessFileEvent OnReadFile;
    /// A write request (upload) asks for a stream.
    TAccessFileEvent OnWriteFile;
    /// A granted transfer ended (once each).
    TTransferCompleteEvent OnTransferComplete;
    /// A line for the operator.
    TStatusEvent OnStatus;
    /// A datagram arrived on a listening socket.
    TUDPReadEvent OnUDPRead;

    /// Engine tuning (timeouts, retries, threads). Controlling thread, while
    /// inactive; read at SetActive(true).
    TTFTPTuning& Tuning();

    /// Decides the code for a refused request: ERROR 1 (file not found)
    /// when this returns false, else ERROR 2. requested: the name from the
    /// request; handled: what the access handler left in fileName, so the
    /// program can tell a name its path rules made from one they refused
    /// without resolving the name again. Null: every refusal is ERROR 2 and
    /// nothing is looked up (the engine knows no files). Called on a
    /// component thread; set it on the controlling thread while inactive.
    std::function<bool(const String& requested, const String& handled)> FileExists;

    /// Called by an access handler, on the thread that runs it, before it
    /// returns with the grant flag cleared: why the request is refused, in
    /// the operator's words ("the file is locked by another program"), for
    /// the status line of the refusal. The client's ERROR is the same
    /// whatever is said. Without it the line says only "access refused".
    static void ExplainRefusal(const String& why);

    /// Called again and again on the controlling thread while SetActive waits
    /// for handlers in flight (about every 10 ms: SetActive(false) for every
    /// handler, SetActive(true) for its start notes), so a handler that is
    /// itself waiting for the controlling thread (a blocking call into the
    /// window) can be served and return instead of deadlocking the stop.
    /// Set it on the controlling thread while inactive.
    std::function<void()> StopWaitPump;

    // --- running: controlling thread -----------------------------------------

    /// true: raises the process's soft descriptor limit to its hard limit
    /// (POSIX), binds and starts serving; raises Exception with a clear message
    /// (port out of range, address in use, a privileged port without the right
    /// to bind it) and stays inactive and reusable. Its notes (the listening
    /// report, a broadcast warning) have been delivered to OnStatus when it
    /// returns, so they come before what the caller logs next. false: closes the port,
    /// aborts every transfer (each client gets an ERROR), raises their
    /// completion events, waits for every handler in flight, then returns.
    /// Called from one of the component's own handlers it raises Exception
    /// (it would wait for itself).
    void SetActive(bool active);
    /// Serving or not. Controlling thread.
    bool Active() const;

    /// The ports actually bound, in binding order (useful with port 0). Empty
    /// while inactive. Controlling thread.
    std::vector<std::uint16_t> BoundPorts() const;
    /// What the transfers hold against the budget; all zero while
    /// inactive. Controlling thread.
    TTFTPLoad Load() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
