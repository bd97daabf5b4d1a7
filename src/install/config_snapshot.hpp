// Config snapshots: a profile's BepInEx/config folder as a zip archive made in memory, and
// such an archive (or the config files of an r2modman code) written back into the folder.
//
// A snapshot's bytes depend only on the file names and contents below the folder (fixed
// order, time, attributes and compression), so its SHA-256 names a state of the settings.
// All of these do their file work on the calling thread and take no lock: callers that
// change the folder hold `profile_lock`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/blocking.hpp"
#include "core/error.hpp"
#include "install/zip_reader.hpp"

namespace tovik {

// What a config archive may unpack.
inline constexpr UnpackLimits kConfigUnpackLimits{10'000, uint64_t{256} << 20};

// profile/BepInEx/config
[[nodiscard]] std::filesystem::path config_dir(const std::filesystem::path& profile);

// Whether `name` is the temporary name a file is unpacked under until it is whole:
// ".tovik-", 16 lower-case hex digits, ".part".
[[nodiscard]] bool is_unpack_temporary(std::string_view name);

// The archive of every file below the config folder but the temporaries of an unpacking
// (`is_unpack_temporary`); a missing folder gives an archive without entries. Io for a
// folder or file that cannot be read, Zip when writing fails.
[[nodiscard]] Result<std::string> config_snapshot_zip(const std::filesystem::path& profile);

// `config_snapshot_zip` on a thread of its own; `wait()` gives its result, or a Msg when
// the task itself failed.
[[nodiscard]] BlockingTask<Result<std::string>> spawn_config_snapshot(std::filesystem::path profile);

// Appends every non-folder below `folder` (folders followed, links too), in listing order.
// A folder that is its own ancestor (a link loop) is an Io error; a folder reached twice
// without a loop is walked twice.
[[nodiscard]] Status collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Writes the archive's files into the config folder, in archive order: folder entries,
// names under none of `prefixes` (when any are given; the first match is cut off) and
// unsafe names are skipped; an existing file stays unless `overwrite`. Each file is
// written whole or not at all (a CRC-32 mismatch is the Io "Invalid checksum"); files
// written before a failure stay. Nothing is written through a link: a linked folder on the
// way is refused, and a link at a target is replaced. More entries or bytes than `limits`
// allow are a Zip error. Answers the number of files written.
[[nodiscard]] Result<uint64_t> unpack_config_zip(const std::filesystem::path& profile, std::string_view bytes,
                                                 const std::vector<std::string>& prefixes, bool overwrite,
                                                 UnpackLimits limits = kConfigUnpackLimits);

}  // namespace tovik
