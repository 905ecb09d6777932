#include "tests/interop/Clients.h"

#include "tests/interop/ChildProcess.h"
#include "tests/interop/Host.h"

namespace tests {

using namespace std::chrono_literals;

namespace {

std::vector<std::string> CurlArgv(const std::string& program, const std::string& host, std::uint16_t port, bool upload,
                                  const std::string& remote, const std::string& local,
                                  const std::vector<std::string>& args) {
    // -sS: quiet but for errors; -v shows the OACK as curl understood it.
    std::vector<std::string> argv{program, "-sS", "-v", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    // -g: the brackets of an IPv6 literal are no glob.
    const bool ipv6 = host.find(':') != std::string::npos;
    if (ipv6) argv.push_back("-g");
    const std::string url = "tftp://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + remote;
    if (upload) argv.insert(argv.end(), {"-T", local, url});
    else argv.insert(argv.end(), {url, "-o", local});
    return argv;
}

// -c must come last; host and port before it set the peer. The client's
// default mode is netascii, so octet is asked for unless args say otherwise.
std::vector<std::string> TftpHpaArgv(const std::string& program, const std::string& host, std::uint16_t port,
                                     bool upload, const std::string& remote, const std::string& local,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{program, "-m", "octet"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {host, std::to_string(port), "-c"});
    if (upload) argv.insert(argv.end(), {"put", local, remote});
    else argv.insert(argv.end(), {"get", remote, local});
    return argv;
}

// --trace prints every packet, the server's OACK included.
std::vector<std::string> AtftpArgv(const std::string& program, const std::string& host, std::uint16_t port, bool upload,
                                   const std::string& remote, const std::string& local,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{program, "--trace", upload ? "--put" : "--get", "-r", remote, "-l", local};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {host, std::to_string(port)});
    return argv;
}

std::vector<std::string> BusyboxArgv(const std::string& program, const std::string& host, std::uint16_t port,
                                     bool upload, const std::string& remote, const std::string& local,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{program, "tftp", upload ? "-p" : "-g", "-r", remote, "-l", local};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {host, std::to_string(port)});
    return argv;
}

// The npm package's client through our driver script; each arg is one of
// its createClient options as NAME=VALUE (windowSize=8, blockSize=1468).
std::vector<std::string> NodeTftpArgv(const std::string& program, const std::string& host, std::uint16_t port,
                                      bool upload, const std::string& remote, const std::string& local,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> argv{program,
                                  INTEROP_NODE_TFTP_SCRIPT,
                                  INTEROP_NODE_TFTP_PREFIX,
                                  upload ? "put" : "get",
                                  host,
                                  std::to_string(port),
                                  remote,
                                  local};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string ErlangString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + '"';
}

// Erlang/OTP's tftp client, run by erl; each arg NAME=VALUE is a TFTP option
// it asks for ({"tsize", "0"}, {"blksize", "1468"}). It asks for none unless
// told. Exit 0 on {ok, _}; the result term on stderr otherwise.
std::vector<std::string> ErlangArgv(const std::string& program, const std::string& host, std::uint16_t port,
                                    bool upload, const std::string& remote, const std::string& local,
                                    const std::vector<std::string>& args) {
    std::string options = "[{host, " + ErlangString(host) + "}, {port, " + std::to_string(port) + "}";
    for (const auto& arg : args) {
        const auto at = arg.find('=');
        options += ", {" + ErlangString(arg.substr(0, at)) + ", " + ErlangString(arg.substr(at + 1)) + "}";
    }
    options += "]";
    const std::string call = std::string(upload ? "tftp:write_file(" : "tftp:read_file(") + ErlangString(remote) +
                             ", " + ErlangString(local) + ", " + options + ")";
    return {program, "-noshell", "-eval",
            "case " + call + " of {ok, _} -> halt(0); R -> io:format(standard_error, \"~p~n\", [R]), halt(1) end."};
}

}  // namespace

// curl must have been built with TFTP; "tftp" in its protocol list says so.
const ClientProgram kCurl{"curl", "curl", {"--version"}, "tftp", CurlArgv};
const ClientProgram kTftpHpa{"tftp", "tftp-hpa", {"-V"}, "tftp-hpa", TftpHpaArgv};
const ClientProgram kAtftp{"atftp", "atftp", {"--version"}, "atftp", AtftpArgv};
// Busybox answers "applet not found" when built without its tftp client.
const ClientProgram kBusyboxTftp{
    "busybox", "busybox", {"tftp", "--help"}, "Transfer a file from/to tftp server", BusyboxArgv};

// node prints the npm package's name and version only when it is installed
// where the driver looks for it (scripts/install-deps.sh installs it there
// through scripts/install-node-tftp.sh).
const ClientProgram kNodeTftp{
    "node",
    "nodejs",
    {"-p", "'npm-tftp@' + require('" INTEROP_NODE_TFTP_PREFIX "/node_modules/tftp/package.json').version"},
    "npm-tftp@0.1.2",
    NodeTftpArgv};
// Without erlang-tftp, code:which says non_existing.
const ClientProgram kErlangTftp{"erl",
                                "erlang-tftp",
                                {"-noshell", "-eval", "io:format(\"~s~n\", [code:which(tftp)]), halt()."},
                                "tftp.beam",
                                ErlangArgv};

::testing::AssertionResult LocateClient(const ClientProgram& client, std::string& path) {
    const std::string install =
        std::string("install the Debian package '") + client.package + "' (scripts/install-deps.sh installs it)";
    path = FindProgram(client.program);
    if (path.empty())
        return ::testing::AssertionFailure()
               << "the TFTP client '" << client.program << "' is not on this machine: " << install;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), client.identifyArgs.begin(), client.identifyArgs.end());
    ChildResult probe = RunChild(argv, 10s);
    if (probe.output.find(client.identifyText) == std::string::npos)
        return ::testing::AssertionFailure()
               << path << " is not the client from '" << client.package << "' ("
               << "its output lacks \"" << client.identifyText << "\"): " << install << "\n"
               << probe.describe();
    return ::testing::AssertionSuccess();
}

}  // namespace tests
