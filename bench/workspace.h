// A temporary directory under /tmp that serves a launched agent as working
// directory and output directory (its trace lands there) and holds the
// scripts it runs. Removed with everything in it when the object goes.
#pragma once

#include <string>

class Workspace
{
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    bool IsReady() const { return !path.empty(); }
    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + '/' + name; }

    // Copies the build's remote files (the scripts, the target-side
    // programs in target/, the compiled helper) in, keeping their folders.
    bool PlaceRemoteFiles() const;
    // Writes an executable "#!/bin/sh" script.
    bool WriteScript(const std::string &name, const std::string &body) const;
    // The file's bytes from `offset` on; empty when it cannot be read.
    std::string Read(const std::string &name, long offset = 0) const;
    long Size(const std::string &name) const;

private:
    std::string path;
};
