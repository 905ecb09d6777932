#include "tests/interop/Clients.h"

#include "tests/interop/ChildProcess.h"
#include "tests/interop/Host.h"

using namespace std::chrono_literals;

// curl must have been built with TFTP; "tftp" in its protocol list says so.
const TClientProgram kCurl{"curl", "curl", {"--version"}, "tftp"};
const TClientProgram kTftpHpa{"tftp", "tftp-hpa", {"-V"}, "tftp-hpa"};
const TClientProgram kAtftp{"atftp", "atftp", {"--version"}, "atftp"};
// Busybox answers "applet not found" when built without its tftp client.
const TClientProgram kBusyboxTftp{"busybox", "busybox", {"tftp", "--help"}, "Transfer a file from/to tftp server"};

::testing::AssertionResult LocateClient(const TClientProgram& client, std::string& path)
{
    const std::string install = std::string("install the Debian package '") + client.package
                                + "' (scripts/install-deps.sh installs it)";
    path = FindProgram(client.program);
    if (path.empty())
        return ::testing::AssertionFailure() << "the TFTP client '" << client.program
                                             << "' is not on this machine: " << install;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), client.identifyArgs.begin(), client.identifyArgs.end());
    TChildResult probe = RunChild(argv, 10s);
    if (probe.output.find(client.identifyText) == std::string::npos)
        return ::testing::AssertionFailure() << path << " is not the client from '" << client.package << "' ("
                                             << "its output lacks \"" << client.identifyText << "\"): " << install
                                             << "\n" << probe.Describe();
    return ::testing::AssertionSuccess();
}
