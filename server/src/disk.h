#pragma once
// File operations that survive a killed process: a file is either the old or the new
// version, never half of one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kavro::server {

// Writes to a temporary name beside the target, fsyncs it, renames it over the target and
// fsyncs the folder. Throws std::runtime_error with the OS message.
void writeFileAtomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0644);
// Throws std::runtime_error with the OS message.
std::string readFile(const std::filesystem::path& path);
// fsync of a file or folder; throws std::runtime_error with the OS message.
void syncPath(const std::filesystem::path& path);
// Bytes an unprivileged process may still write on the file system holding `path`.
// Throws std::runtime_error with the OS message.
int64_t freeBytes(const std::filesystem::path& path);
// Creates the folder (and its parents) with the given permissions when missing.
void ensureDirectory(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace kavro::server
