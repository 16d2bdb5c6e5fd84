// Reading a whole file into memory, for the stores and the segment cache.
//
// Thread safety: a free function with no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velsar::store {

// The whole content of the file at `path`, or the errno of the first failing call. The buffer is
// first sized for `expected_size` bytes, or for the size the file has when it is opened; the file
// may change while it is read, so reading goes on until end of file and the buffer grows as
// needed. Only the bytes read are written (the buffer is not zero-filled first).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                std::optional<std::uint64_t> expected_size = {});

}  // namespace velsar::store
