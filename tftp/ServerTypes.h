#pragma once
// The public value and handler types of the TFTP server component: what
// its events carry, its tuning and its load. The facade (TrivialFTPServer.h)
// and the engine's roles both include this; no role includes the facade,
// so includes run one way, from the facade down (as muduo keeps Callbacks.h
// apart from TcpServer.h). Values and handler types, no state: any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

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

/// Engine tuning. The defaults suit a production server; tests and
/// benchmarks shorten the times. Read at SetActive(true).
struct TTFTPTuning {
    int RetransmitTimeoutMs = 1000;     ///< first retransmission timeout, unless a client sets "timeout"
    int MaxRetransmitTimeoutMs = 8000;  ///< exponential backoff stops doubling here
    int MaxRetries = 5;                 ///< retransmissions before a transfer fails with ERROR 0
    /// The measured retransmission timeout never goes below this (a
    /// receiver's scheduling delays on a loaded machine); a receiver proven
    /// late raises its own transfer's. 0: the engine's default (1 ms).
    int MinRetransmitTimeoutUs = 0;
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

/// TTrivialFTPServer::FileExists: whether a refused request names a file
/// that exists (ERROR 2) or not (ERROR 1). requested: the name from the
/// request; handled: what the access handler left in fileName. Called on a
/// component thread.
using TFileExistsHook = std::function<bool(const String& requested, const String& handled)>;
