#pragma once

#include <filesystem>
#include <string>

namespace test_paths {

inline std::filesystem::path source_dir() { return QUORLIN_SOURCE_DIR; }
inline std::filesystem::path fixture(std::string const& name) { return std::filesystem::path(QUORLIN_FIXTURE_DIR) / name; }
inline std::filesystem::path quorlin_binary() { return QUORLIN_BINARY_PATH; }

// Reads a whole file as bytes; empty when it cannot be read.
std::string read_file(std::filesystem::path const&);

// A fresh empty folder under the system's temporary folder.
std::filesystem::path make_temp_dir(std::string const& prefix);

}
