#include "main_window/Unit1.h"

#include <optional>

#include "toolkit/rtl/FileStream.h"
#include "toolkit/share/Share.h"
#include "toolkit/rtl/SysUtils.h"
#include "toolkit/rtl/WinApi.h"

TForm1* Form1 = nullptr;

namespace {
// The directory used when the typed share path cannot be made.
const char* const kFallbackShare = "C:\\TFTP-ROOT";

// A name the file system cannot take at all, or no descriptor left to open
// it with. Refusing either quietly would let the component answer "File not
// found" or "Access violation"; raised, the client is told the reason.
bool toldAsIs(const EStreamError& error) {
    return error.code() == std::errc::filename_too_long || error.code() == std::errc::too_many_files_open ||
           error.code() == std::errc::too_many_files_open_in_system;
}

// The refusal's reason: the share's own, or what the run-time library says
// of the open ("Permission denied").
String openFailureReason(const EStreamError& error) {
    const auto* refusal = dynamic_cast<const EShareRefusal*>(&error);
    if (refusal != nullptr && refusal->Refusal() != ShareRefusal::Other) return ShareRefusalText(refusal->Refusal());
    return error.Reason();
}

// Refuses the request being handled; the component's status line gives why
// (the client's ERROR does not).
void refuse(bool& grant, const String& why) {
    grant = false;
    TTrivialFTPServer::ExplainRefusal(why);
}

// The requested name read by the share's rules. Its full path goes back in
// FileName before the open, so a refusal carries it too and the component
// can tell a missing file from an unreadable one; a name the rules refuse is
// refused with their reason, FileName left as requested.
std::optional<ShareName> resolveInShare(const Share& share, String& FileName, bool& GrantAccess) {
    ShareName name = share.Resolve(FileName);
    if (!name) {
        refuse(GrantAccess, ShareRefusalText(*name.Refusal()));
        return std::nullopt;
    }
    FileName = name.Path();
    return name;
}
}  // namespace

TForm1::TForm1(TComponent* Owner)
    : TForm(Owner, "TFORM1"),
      TFTPServer(new TTrivialFTPServer(this)),
      m_port(FindControl<TEdit>("m_port")),
      Label1(FindControl<TLabel>("Label1")),
      Button1(FindControl<TButton>("Button1")),
      m_path(FindControl<TEdit>("m_path")),
      Label2(FindControl<TLabel>("Label2")),
      Memo1(FindControl<TMemo>("Memo1")),
      Label3(FindControl<TLabel>("Label3")),
      Button2(FindControl<TButton>("Button2")) {
    TFTPServer->SetName("TFTPServer");
    TFTPServer->SetDefaultPort(69);
    TFTPServer->Bindings().assign(1, TSocketBinding{String(), 69, String(), 0});
    TFTPServer->SetBroadcastEnabled(true);
    TFTPServer->SetThreadedEvent(true);
    TFTPServer->OnReadFile = [this](TObject* s, String& name, const TPeerInfo& peer, bool& grant,
                                    std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
        TFTPServerReadFile(s, name, peer, grant, stream, freeOnComplete);
    };
    TFTPServer->OnWriteFile = [this](TObject* s, String& name, const TPeerInfo& peer, bool& grant,
                                     std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
        TFTPServerWriteFile(s, name, peer, grant, stream, freeOnComplete);
    };
    TFTPServer->OnTransferComplete = [this](TObject* s, bool success, const TPeerInfo& peer,
                                            std::unique_ptr<TStream> stream, bool write) {
        TFTPServerTransferComplete(s, success, peer, std::move(stream), write);
    };
    TFTPServer->OnStatus = [this](TObject* s, int code, const String& text) { TFTPServerStatus(s, code, text); };
    TFTPServer->OnUDPRead = [this](TObject* s, std::span<const std::uint8_t> data, const TSocketBinding& binding) {
        TFTPServerUDPRead(s, data, binding);
    };
    TFTPServer->FileExists = [this](const String& requested, const String& handled) {
        return refusedFileExists(requested, handled);
    };
    Button1->OnClick = [this](TObject* s) { Button1Click(s); };
    Button2->OnClick = [this](TObject* s) { Button2Click(s); };

    m_port->SetText("69");
    m_path->SetText("C:\\TFTP-Root");
}

TForm1::~TForm1() {
    // The sweep writes to the log, which goes with this object.
    stopSweep_.store(true);
    if (sweep_.joinable()) sweep_.join();
    // The handlers are members of this class and read its share path: the
    // server must be gone before this object is, not later with the other
    // owned components. Its destructor returns once no handler runs.
    delete TFTPServer;
    TFTPServer = nullptr;
}

String TForm1::shareRoot() const {
    std::lock_guard lock(shareRootMutex_);
    return shareRoot_;
}

void TForm1::setShareRoot(const String& path) {
    std::lock_guard lock(shareRootMutex_);
    shareRoot_ = path;
}

bool TForm1::refusedFileExists(const String& requested, const String& handled) const {
    return Share(shareRoot()).FileExists(requested, handled);
}

void TForm1::startSweep(const String& directory) {
    // A sweep still walking a big share from the start before goes on; a
    // second one would only find the same files.
    if (sweeping_.load()) return;
    if (sweep_.joinable()) sweep_.join();
    sweeping_.store(true);
    stopSweep_.store(false);
    // Off the window thread: a cold share of 100,000 entries takes seconds
    // to walk, and the window must answer meanwhile. What it removes is only
    // what no server holds, so the server may serve while it runs.
    sweep_ = std::thread([this, share = Share(directory)] {
        const StaleStagingFiles stale = share.RemoveStaleStagingFiles(&stopSweep_);
        if (stale.files > 0 && !stopSweep_.load())
            Memo1->Lines().Add("[OnStatus]\tRemoved " + std::to_string(stale.files) + " unfinished upload(s) (" +
                               std::to_string(stale.bytes) + " bytes) that an earlier run left in the share");
        sweeping_.store(false);
    });
}

void TForm1::Button1Click(TObject* /*Sender*/) {
    if (TFTPServer->Active()) {
        TFTPServer->SetActive(false);
        Button1->SetCaption(" Start Service ");
        Memo1->Lines().Add("Shutdown TFTP Server!");
        Label3->Font().SetColor(clRed);
        Label3->SetCaption("TFTP Server Shutdown");
        m_path->SetEnabled(true);
        m_port->SetEnabled(true);
        return;
    }

    int port;
    try {
        port = StrToInt(m_port->Text());
    } catch (const EConvertError&) {
        port = 69;
    }
    m_port->SetText(IntToStr(port));

    if (!CreateDirectoryA(m_path->Text().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        // Whether the fallback can be made shows later, when requests fail.
        CreateDirectoryA(kFallbackShare, nullptr);
        m_path->SetText(kFallbackShare);
    }

    m_path->SetEnabled(false);
    m_port->SetEnabled(false);
    setShareRoot(m_path->Text());
    try {
        TFTPServer->SetDefaultPort(port);
        TFTPServer->SetActive(true);
    } catch (...) {
        // The operator must be able to correct the port: with the fields left
        // locked the same failing start would repeat on every click. The error
        // itself goes on to the error box.
        m_path->SetEnabled(true);
        m_port->SetEnabled(true);
        throw;
    }
    Button1->SetCaption(" Shutdown Server ");
    Memo1->Lines().Add("Start TFTP Server!");
    Label3->Font().SetColor(clGreen);
    Label3->SetCaption("TFTP Server Active");

    // Uploads cut short by a kill, a crash or a power cut leave their staged
    // files; those that no running server holds go, in the background.
    startSweep(m_path->Text());
}

void TForm1::TFTPServerReadFile(TObject* /*Sender*/, String& FileName, const TPeerInfo& /*PeerInfo*/,
                                bool& GrantAccess, std::unique_ptr<TStream>& AStream,
                                bool& /*FreeStreamOnComplete*/) {
    const Share share(shareRoot());
    const std::optional<ShareName> name = resolveInShare(share, FileName, GrantAccess);
    if (!name) return;
    try {
        // Opened beneath the share, not by the joined text: a link in the
        // share leads out only where its owner vouches for its target.
        AStream = share.Open(*name, fmOpenRead | fmShareDenyWrite);
    } catch (const EStreamError& error) {
        if (toldAsIs(error)) throw;
        // Missing, locked by a writer, a directory, no permission, a link
        // leading out: the client is refused; the component reports why.
        refuse(GrantAccess, openFailureReason(error));
    }
}

void TForm1::TFTPServerWriteFile(TObject* /*Sender*/, String& FileName, const TPeerInfo& /*PeerInfo*/,
                                 bool& GrantAccess, std::unique_ptr<TStream>& AStream,
                                 bool& FreeStreamOnComplete) {
    const Share share(shareRoot());
    const std::optional<ShareName> name = resolveInShare(share, FileName, GrantAccess);
    if (!name) return;
    try {
        std::unique_ptr<TFileStream> stream = share.Open(*name, fmCreate);
        if (stream->ReplacesInPlace())
            Memo1->Lines().Add("[OnStatus]\t" + stream->FileName() +
                               " is written in place (its directory takes no temporary file): the replace is not "
                               "atomic, and its old content is gone if the upload fails");
        AStream = std::move(stream);
        GrantAccess = true;
        FreeStreamOnComplete = true;
    } catch (const EStreamError& error) {
        if (toldAsIs(error)) throw;
        refuse(GrantAccess, openFailureReason(error));
    }
}

void TForm1::TFTPServerTransferComplete(TObject* /*Sender*/, bool /*Success*/, const TPeerInfo& PeerInfo,
                                        std::unique_ptr<TStream> AStream, bool /*WriteOperation*/) {
    Memo1->Lines().Add("[TransferComplete]\t" + PeerInfo.PeerIP);
    AStream.reset();
}

void TForm1::TFTPServerStatus(TObject* /*ASender*/, int /*AStatus*/, const String& AStatusText) {
    Memo1->Lines().Add("[OnStatus]\t" + AStatusText);
}

void TForm1::TFTPServerUDPRead(TObject* /*Sender*/, std::span<const std::uint8_t> /*AData*/,
                               const TSocketBinding& ABinding) {
    Memo1->Lines().Add("[UDP Read] \t" + ABinding.PeerIP);
}

void TForm1::Button2Click(TObject* /*Sender*/) { Memo1->Lines().SetText("Log Window \n"); }
