// The benchmark's output: each figure as soon as it is measured, the agent
// beside its baseline with the ratio agent/baseline, each target with its
// verdict, failures (a wrong or missing answer), and a closing summary.
#pragma once

#include <string>
#include <vector>

class Report
{
public:
    void Section(const std::string &title);
    void Note(const std::string &text);
    void Figure(const std::string &name, double value, const std::string &unit);
    // "name: agent A unit, baseline B unit, ratio A/B".
    void Compare(const std::string &name, double agent, double baseline, const std::string &unit);
    void Target(const std::string &text, bool met);
    void Failure(const std::string &text);
    bool Failed() const { return !failures.empty(); }
    // Prints the verdicts again; 0 when everything was measured, 1 otherwise.
    int Finish();

private:
    std::vector<std::string> verdicts;
    std::vector<std::string> failures;
};

// A number with `decimals` places.
std::string Fixed(double value, int decimals);
