/*
 * Reads whole files, giving an empty string when a path cannot be read. Makes unique temporary
 * folders by having mkdtemp fill the XXXXXX in place, and returns an empty path when that fails.
 */
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace test_paths {

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path make_temp_dir(std::string const& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

}
