// A temporary working and output directory (see workspace.h).
#include "workspace.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

Workspace::Workspace()
{
    char pattern[] = "/tmp/kestrid-bench-XXXXXX";
    if (mkdtemp(pattern))
        path = pattern;
}

Workspace::~Workspace()
{
    if (!path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

bool Workspace::PlaceRemoteFiles() const
{
    std::istringstream names(KESTRID_REMOTE_FILES);
    std::string name;
    std::error_code error;
    while (std::getline(names, name, ':')) {
        const std::filesystem::path destination = File(name);
        std::filesystem::create_directories(destination.parent_path(), error);
        if (!error)
            std::filesystem::copy_file(std::string(KESTRID_SCRIPTS_DIR) + '/' + name, destination, error);
        if (error)
            return false;
    }
    return true;
}

bool Workspace::WriteScript(const std::string &name, const std::string &body) const
{
    {
        std::ofstream script(File(name), std::ios::trunc);
        script << "#!/bin/sh\n" << body;
        if (!script)
            return false;
    }
    return chmod(File(name).c_str(), 0755) == 0;
}

std::string Workspace::Read(const std::string &name, long offset) const
{
    std::ifstream in(File(name), std::ios::binary);
    in.seekg(offset);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long Workspace::Size(const std::string &name) const
{
    struct stat status {};
    return stat(File(name).c_str(), &status) == 0 ? long(status.st_size) : -1;
}
