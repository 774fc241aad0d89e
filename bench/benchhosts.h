// The benchmark's real test hosts (tests/hosts/testhosts.sh) for the life of
// the object; they also end by themselves should the benchmark die.
#pragma once

#include <string>
#include <vector>

class BenchHosts
{
public:
    BenchHosts(const std::string &dir, int count);
    ~BenchHosts();
    BenchHosts(const BenchHosts &) = delete;
    BenchHosts &operator=(const BenchHosts &) = delete;

    // Empty when the hosts did not start.
    std::vector<std::string> addresses;
    std::string user;
    std::string password;

    // The logins host `index`'s sshd has accepted so far.
    int Logins(int index) const;

private:
    std::string Read(const std::string &name) const;
    std::string dir;
};
