// Whole files in and out, for the test support libraries and the programs
// built beside the tests. Both throw std::runtime_error naming the path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
