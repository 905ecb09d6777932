#pragma once
// The main window: the port and share path fields, the start/stop button, the
// log, and the TFTP server component with its event handlers.
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "tftp/TrivialFTPServer.h"
#include "toolkit/gui/Forms.h"
#include "toolkit/gui/StdCtrls.h"


/// The program's window, built from the window description TFORM1.
/// Constructed, used and destroyed on the window thread; the TFTPServer*
/// handlers are called on the server component's threads.
class TForm1 : public TForm {
public:
    TTrivialFTPServer* TFTPServer;  ///< the TFTP server, inactive until Button1 starts it
    TEdit* m_port;                  ///< UDP port, as text
    TLabel* Label1;                 ///< "Port"
    TButton* Button1;               ///< start/stop toggle, the default button
    TEdit* m_path;                  ///< share directory (a Windows path)
    TLabel* Label2;                 ///< "Share Path"
    TMemo* Memo1;                   ///< the log
    TLabel* Label3;                 ///< status line
    TButton* Button2;               ///< "Clean log"

    /// Starts the server when the component is inactive, stops it otherwise.
    /// A start also begins the sweep of earlier runs' leftover temporary
    /// files on a thread of its own (see startSweep) and returns without
    /// waiting for it. Window thread.
    void Button1Click(TObject* Sender);
    /// Download request: opens the file in the share for reading. Server thread.
    void TFTPServerReadFile(TObject* Sender, String& FileName, const TPeerInfo& PeerInfo, bool& GrantAccess,
                            std::unique_ptr<TStream>& AStream, bool& FreeStreamOnComplete);
    /// A server notice: logged. Server thread.
    void TFTPServerStatus(TObject* ASender, int AStatus, const String& AStatusText);
    /// A transfer ended (well or not): logged, and its stream released. Server thread.
    void TFTPServerTransferComplete(TObject* Sender, bool Success, const TPeerInfo& PeerInfo,
                                    std::unique_ptr<TStream> AStream, bool WriteOperation);
    /// A datagram reached the server's port: its sender is logged. Server thread.
    void TFTPServerUDPRead(TObject* Sender, std::span<const std::uint8_t> AData, const TSocketBinding& ABinding);
    /// Upload request: creates or replaces the file in the share. Server thread.
    void TFTPServerWriteFile(TObject* Sender, String& FileName, const TPeerInfo& PeerInfo, bool& GrantAccess,
                             std::unique_ptr<TStream>& AStream, bool& FreeStreamOnComplete);
    /// Resets the log to its header. Window thread.
    void Button2Click(TObject* Sender);

    /// Builds the window with port "69" and share path "C:\TFTP-Root", the
    /// server configured and inactive. Window thread.
    explicit TForm1(TComponent* Owner);
    /// Stops and destroys the server before anything its handlers use goes
    /// away, whether or not it is active. Window thread.
    ~TForm1() override;

private:
    /// The share directory the access handlers resolve names in: the text of
    /// m_path, copied on the window thread before the server starts (the
    /// handlers must not read a widget, and the field is locked while the
    /// server runs).
    String shareRoot() const;
    void setShareRoot(const String& path);
    /// Whether a refused request names a file that exists, which makes its
    /// answer "access violation" rather than "file not found". Only a name
    /// the handlers resolved into the share is looked up: a name the path
    /// rules refused is an access violation whatever exists outside the
    /// share, so a client cannot probe the rest of the disk. Any thread.
    bool refusedFileExists(const String& requested, const String& handled) const;

    /// Removes the leftover temporary files of earlier runs from directory on
    /// a thread of its own, and logs what it removed when done; returns at
    /// once. Skipped while the sweep of an earlier start still runs. Window
    /// thread.
    void startSweep(const String& directory);

    mutable std::mutex shareRootMutex_;
    String shareRoot_;
    std::thread sweep_;                  ///< the start-up cleanup; joined by the destructor
    std::atomic<bool> sweeping_{false};  ///< the sweep has not finished
    std::atomic<bool> stopSweep_{false}; ///< set by the destructor: the sweep ends early, silently
};

/// The main window, set by Application->CreateForm. Window thread.
extern TForm1* Form1;
