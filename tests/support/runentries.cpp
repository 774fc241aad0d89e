// The environment entries of the script runs, in the order the agent adds them.
#include "runentries.h"

namespace RunEntries {

Entries Login(const std::string &host, const std::string &user, const std::string &password)
{
    return {"TARVO_HOST=" + host, "TARVO_IPADDR=" + host, "TARVO_USER=" + user, "TARVO_PWD=" + password};
}

Entries Install(const std::string &host, const std::string &user, const std::string &password,
                const std::string &exe, const std::string &name, const std::string &control,
                const std::string &count, const std::string &serviceArgs, const std::string &skip,
                const std::string &addFiles)
{
    Entries entries = Login(host, user, password);
    entries.insert(entries.end(),
                   {"TARVO_SERVICE_NAME=" + name, "TARVO_SERVICE_EXE=" + exe, "TARVO_NSERVICE_ARGS=" + count,
                    "TARVO_SERVICE_CONTROL=" + control, "TARVO_DESTDIR=/tmp/tarvo", "TARVO_SKIPHOST=" + skip,
                    "TARVO_SVCARG=" + serviceArgs, "TARVO_ADDFILES=" + addFiles});
    return entries;
}

Entries Removal(const std::string &host, const std::string &user, const std::string &password,
                const std::string &exe, const std::string &name, const std::string &addFiles)
{
    Entries entries = Login(host, user, password);
    entries.insert(entries.end(), {"TARVO_SERVICE_NAME=" + name, "TARVO_SERVICE_EXE=" + exe,
                                   "TARVO_DESTDIR=/tmp/tarvo", "TARVO_SERVICE_CONTROL=stop",
                                   "TARVO_ADDFILES=" + addFiles});
    return entries;
}

Entries Reboot(const std::string &rebootArgs, const std::string &host, const std::string &user,
               const std::string &password)
{
    Entries entries = {"TARVO_REBOOTARGS=" + rebootArgs};
    const Entries login = Login(host, user, password);
    entries.insert(entries.end(), login.begin(), login.end());
    entries.push_back("TARVO_SERVICE_CONTROL=reboot");
    return entries;
}

Entries Check(const std::string &host, const std::string &user, const std::string &password,
              const std::string &pathEntry)
{
    Entries entries = Login(host, user, password);
    entries.insert(entries.end(), {"TARVO_SERVICE_EXE=/sbin/shutdown", "TARVO_SERVICE_CONTROL=checkservice",
                                   pathEntry});
    return entries;
}

Entries Discovery(const std::string &host, const std::string &user, const std::string &password)
{
    return {"TARVO_HOST=" + host, "TARVO_USER=" + user, "TARVO_PWD=" + password,
            "TARVO_CMD=/tmp/tarvo/bremmit_a 5 /tmp/tarvo", "TARVO_RM_CMD=rm -f", "TARVO_FILE1=bremmit_a",
            "TARVO_FILE2=/tmp/tarvo/bremmit_a", "TARVO_FILE3=/tmp/tarvo/sorrelin.xml",
            "TARVO_FILE4=" + host + ".xml"};
}

} // namespace RunEntries
