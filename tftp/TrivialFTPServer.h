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
// Inside: a listening thread takes requests (Listeners), an event thread
// accepts or refuses each (Admission), one io_context per worker thread runs
// the transfers (Worker; each on one thread, nothing shared per block), and
// a pool of event threads (EventThreads) raises the events (ServerEvents),
// growing while handlers block. Every transfer has its own socket (its TID) and timer.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tftp/ServerTypes.h"
#include "toolkit/rtl/Classes.h"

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
    TFileExistsHook FileExists;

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
