// The environment entries that the agent adds, after its own environment, for
// each kind of script run: the one place the tests and the benchmark take
// them from. Plain C++, so that the benchmark needs no Qt.
#pragma once

#include <string>
#include <vector>

namespace RunEntries {

using Entries = std::vector<std::string>;

// TARVO_HOST, TARVO_IPADDR, TARVO_USER, TARVO_PWD.
Entries Login(const std::string &host, const std::string &user, const std::string &password);

// The install run of "d InstallService"; `serviceArgs` and `addFiles` are
// the blank-terminated lists as they stand in the entries.
Entries Install(const std::string &host, const std::string &user, const std::string &password,
                const std::string &exe, const std::string &name, const std::string &control,
                const std::string &count, const std::string &serviceArgs, const std::string &skip,
                const std::string &addFiles);

// One removal run of "d RemoveService".
Entries Removal(const std::string &host, const std::string &user, const std::string &password,
                const std::string &exe, const std::string &name, const std::string &addFiles);

// The reboot run; `rebootArgs` is the value of TARVO_REBOOTARGS.
Entries Reboot(const std::string &rebootArgs, const std::string &host, const std::string &user,
               const std::string &password);

// The stop's shutdown check; `pathEntry` is the whole PATH entry.
Entries Check(const std::string &host, const std::string &user, const std::string &password,
              const std::string &pathEntry);

// The discovery run of "d Kestrid".
Entries Discovery(const std::string &host, const std::string &user, const std::string &password);

} // namespace RunEntries
