// The benchmark's output (see report.h).
#include "report.h"

#include <cstdio>

namespace {

void PrintLine(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Enough places for small figures, none wasted on large ones.
std::string Natural(double value)
{
    return Fixed(value, value >= 1000 ? 0 : value >= 100 ? 1 : value >= 10 ? 2 : 3);
}

} // namespace

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void Report::Section(const std::string &title)
{
    PrintLine("\n== " + title);
}

void Report::Note(const std::string &text)
{
    PrintLine("   " + text);
}

void Report::Figure(const std::string &name, double value, const std::string &unit)
{
    PrintLine("   " + name + ": " + Natural(value) + ' ' + unit);
}

void Report::Compare(const std::string &name, double agent, double baseline, const std::string &unit)
{
    const std::string ratio = baseline > 0 ? Fixed(agent / baseline, 2) : std::string("n/a");
    PrintLine("   " + name + ": agent " + Natural(agent) + ' ' + unit + ", baseline " + Natural(baseline)
              + ' ' + unit + ", ratio " + ratio);
}

void Report::Target(const std::string &text, bool met)
{
    verdicts.push_back(std::string(met ? "met    " : "MISSED ") + text);
    PrintLine("   target " + verdicts.back());
}

void Report::Failure(const std::string &text)
{
    failures.push_back(text);
    PrintLine("   FAILED: " + text);
}

int Report::Finish()
{
    PrintLine("\n== Targets");
    for (const std::string &verdict : verdicts)
        PrintLine("   " + verdict);
    for (const std::string &failure : failures)
        PrintLine("   FAILED " + failure);
    return failures.empty() ? 0 : 1;
}
