// The Kestrid benchmark: plays the parent, launches the real agent and a
// bare baseline peer on loopback, and measures both in the same run on the
// same machine. Not a test: it prints figures, ratios and target verdicts,
// and fails only when an answer is wrong or missing.
//
//   kestrid_bench [--part=link|--part=scripts|--part=soak|--part=discovery|--part=service] [path to Kestrid]
//
// Without --part it runs the link and script parts. The soak, the
// discovery and the service part (both need root: they start real test
// hosts) run only when asked for.
#include "benchsetup.h"
#include "discoverybench.h"
#include "linkbench.h"
#include "report.h"
#include "scriptbench.h"
#include "servicebench.h"
#include "soakbench.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char *argv[])
{
    BenchSetup setup {KESTRID_AGENT, KESTRID_BENCH_BASELINE};
    std::string part;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--part=link" || argument == "--part=scripts" || argument == "--part=soak"
            || argument == "--part=discovery" || argument == "--part=service") {
            part = argument.substr(7);
        } else if (argument.rfind("--", 0) != 0) {
            // The agent starts in a directory of its own.
            setup.agent = std::filesystem::absolute(argument).string();
        } else {
            std::fprintf(stderr, "usage: %s [--part=link|--part=scripts|--part=soak|--part=discovery|--part=service] [path to Kestrid]\n",
                         argv[0]);
            return 2;
        }
    }
    // A peer that goes away must cost a figure, not the benchmark.
    signal(SIGPIPE, SIG_IGN);
    std::printf("Kestrid benchmark: agent %s, %u cores online\n", setup.agent.c_str(),
                std::thread::hardware_concurrency());

    Report report;
    if (part.empty() || part == "link")
        RunLinkBench(setup, report);
    if (part.empty() || part == "scripts")
        RunScriptBench(setup, report);
    if (part == "soak")
        RunSoakBench(setup, report);
    if (part == "discovery")
        RunDiscoveryBench(setup, report);
    if (part == "service")
        RunServiceBench(setup, report);
    return report.Finish();
}
