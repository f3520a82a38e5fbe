// kavro-load: load client for the server's own protocols, used by bench/run.
#include "ClientTls.h"
#include "Commands.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <string>

namespace
{
// This text goes to stderr when there is no command, on --help, and after an unknown command name.
const char* const USAGE =
    "usage: kavro-load COMMAND [--name value ...]\n"
    "  line-download  --port P [--streams N] [--seconds S] [--chunk BYTES] [--buffer BYTES] [--anonymous]\n"
    "  line-upload    --port P [--streams N] [--seconds S] [--chunk BYTES] [--buffer BYTES] [--anonymous]\n"
    "  http-download  --port P [--path /download?size=N] [--connections N] [--seconds S]\n"
    "                 [--receivers N] [--piece BYTES] [--receive-buffer BYTES]\n"
    "                 (from 64 connections: N epoll loops, default half the CPUs, each reading\n"
    "                 BYTES per ready connection in turn, SO_RCVBUF 128 KiB, 0: automatic;\n"
    "                 --receivers 0: a thread per connection)\n"
    "  http-upload    --port P [--path /upload] [--chunk BYTES] [--connections N] [--seconds S]\n"
    "  http-paced     --port P [--path /download?size=N] [--connections N] [--rate BITS_PER_SECOND]\n"
    "                 [--receive-buffer BYTES] [--seconds S]  (one GET each, read at most the rate\n"
    "                 per connection; rate 0: never read) [--protocol http|line|ws] [--size N]\n"
    "                 (line, ws: a DOWNLOAD of N bytes, default 1 GiB, in the line protocol or a WebSocket)\n"
    "  ping           --port P [--count N] [--warmup N] [--echo]\n"
    "  echo-server    [--port P] [--max-seconds S]\n"
    "  idle           --port P [--count N] [--per-source N] [--parallel N] [--pid SERVER_PID] [--fresh N] [--as line|http]\n"
    "  burst-ping     --port P [--line N] [--stalled-tls N] [--per-source N] [--parallel N] [--probe-ms MS]\n"
    "                 [--seconds S]\n"
    "  fresh-probe    --port P [--path /ping] [--interval-ms MS] [--seconds S] [--line]\n"
    "                 (a new connection asks GET PATH every MS, and another PING with --line;\n"
    "                 each timed from its connect to its whole answer)\n"
    "  handshakes     --port P --tls 1.2|1.3 [--parallel N] [--seconds S]\n"
    "  udp-loss       --port TCP --udp-port UDP [--rate PER_SECOND] [--seconds S]\n"
    "Common: --host (IPv4, default 127.0.0.1); --tls 1.2|1.3 speaks TLS (AES-128-GCM) on every TCP\n"
    "connection. Each command prints one JSON line.\n";
}

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, a send to a peer that has closed fails with an error instead of
    // killing the process. The command can then report that failure as an exception.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0)
    {
        std::cerr << USAGE;
        // Exit code 2 means no command was given, and 0 means an explicit --help.
        return argc < 2 ? 2 : 0;
    }
    using Command = int (*)(const kavro_load::Options&);
    // Each runner takes the parsed options and returns the process exit code. Names must match
    // exactly.
    const std::map<std::string, Command> commands = {
        {"line-download", kavro_load::runLineDownload}, {"line-upload", kavro_load::runLineUpload},
        {"http-download", kavro_load::runHttpDownload}, {"http-upload", kavro_load::runHttpUpload},
        {"http-paced", kavro_load::runPacedDownloads},
        {"ping", kavro_load::runPing},                  {"echo-server", kavro_load::runEchoServer},
        {"idle", kavro_load::runIdle},                  {"udp-loss", kavro_load::runUdpLoss},
        {"burst-ping", kavro_load::runBurstPing},
        {"fresh-probe", kavro_load::runFreshProbes},       {"handshakes", kavro_load::runHandshakes},
    };
    const auto command = commands.find(argv[1]);
    if (command == commands.end())
    {
        std::cerr << "unknown command: " << argv[1] << "\n" << USAGE;
        return 2;
    }
    try
    {
        // Options are read from argv[2] onward, after the command name. An exception from parsing
        // or from the command lands in the catch below.
        const kavro_load::Options options(argc, argv, 2);
        // TLS is switched on before the command runs, so connectTcp in any command wraps its
        // connections in TLS.
        if (options.has("tls"))
            kavro_load::enableClientTls(options.text("tls", "1.3"));
        return command->second(options);
    }
    catch (const std::exception& e)
    {
        std::cerr << "kavro-load " << argv[1] << ": " << e.what() << "\n";
        // Exit code 1 marks a runtime failure, kept apart from the usage errors that return 2.
        return 1;
    }
}
