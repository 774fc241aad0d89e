// The benchmark's test hosts (see benchhosts.h).
#include "benchhosts.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

BenchHosts::BenchHosts(const std::string &dir, int count) : dir(dir)
{
    setenv("KESTRID_TEST_HOSTS_OWNER", std::to_string(getpid()).c_str(), 1);
    std::FILE *output = popen(("bash '" KESTRID_TESTHOSTS_SCRIPT "' start '" + dir + "' "
                               + std::to_string(count)).c_str(), "r");
    if (!output)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, output)) {
        std::istringstream fields(line);
        int index = 0;
        std::string address;
        if (fields >> index >> address)
            addresses.push_back(address);
    }
    if (pclose(output) != 0 || int(addresses.size()) != count)
        addresses.clear();
    user = Read("users/LOGIN_USER");
    password = Read("users/LOGIN_PASSWORD");
}

BenchHosts::~BenchHosts()
{
    std::system(("bash '" KESTRID_TESTHOSTS_SCRIPT "' stop '" + dir + "'").c_str());
}

int BenchHosts::Logins(int index) const
{
    std::ifstream log(dir + "/host" + std::to_string(index + 1) + "/sshd.log");
    std::string line;
    int count = 0;
    while (std::getline(log, line))
        count += line.find("Accepted ") != std::string::npos;
    return count;
}

std::string BenchHosts::Read(const std::string &name) const
{
    std::ifstream file(dir + '/' + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
