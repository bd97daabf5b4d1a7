// The self-updater: reads the release manifest, compares versions, downloads the package,
// verifies its minisign signature and starts the installer.
//
// Its messages are English only; the update commands put them inside their bilingual
// prefix. Nothing here touches the application state.
#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace tovik::updater {

// A failure is the self-updater's own English message.
template <class T>
using Outcome = std::expected<T, std::string>;

// A semantic version (major.minor.patch, optional pre-release and build metadata).
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // after "+"
  // Pre-release ranks below the release; build metadata orders last.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
[[nodiscard]] Outcome<Version> parse_version(std::string_view text);

// The release that a check found: what the offer shows and what installing needs.
struct Release {
  std::string version;  // the release's version as the manifest gives it
  std::string current;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package's download address
  std::string signature;  // base64 of the package's minisign signature file
};

// Platform entries of the manifest tried in order ("windows-x86_64" last).
[[nodiscard]] const std::vector<std::string_view>& platform_keys();

// Reads a manifest body; no release when its version is not greater than `current`.
[[nodiscard]] Outcome<std::optional<Release>> read_manifest(std::string_view body, std::string_view current);

// Both are read into memory before their signature can be checked, so both are capped: a
// manifest is a few hundred bytes, an installer a few tens of MiB.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxPackageBytes = uint64_t{512} << 20;

// The check: `endpoint` must be an https address (the client also keeps every redirect on
// https). Status 204 means no update; a manifest above kMaxManifestBytes is refused.
[[nodiscard]] Outcome<std::optional<Release>> check(HttpClient& client, std::string_view endpoint,
                                                    std::string_view current);

// Downloads the package over https only; `progress(done, total)` after every piece, total
// being the announced length or 0. A package above `max_bytes` (announced or received) is
// refused.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;
[[nodiscard]] Outcome<std::string> download(HttpClient& client, std::string_view url, const ProgressFn& progress,
                                            uint64_t max_bytes = kMaxPackageBytes);

// Verifies `data` against a minisign signature (base64 of the signature file) with a
// public key (base64 of the public key file). Both the prehashed ("ED", BLAKE2b-512) and the
// legacy ("Ed") forms are accepted. The trusted comment is read only after its global
// signature holds; a "version:" field in it must equal `announced_version`.
[[nodiscard]] Outcome<void> verify_signature(std::string_view data, std::string_view signature_b64,
                                             std::string_view pubkey_b64, std::string_view announced_version);

// Starts verified package bytes as the installer. The real one returns only on failure:
// on success the program ends. Tests hand in their own.
using Installer = std::function<Outcome<void>(const Release& release, std::string_view bytes)>;

// Writes the bytes into a private temporary folder, starts that file (an ".msi" through
// msiexec) in passive mode without a shell, runs the exit hook and ends the process with 0.
[[nodiscard]] Outcome<void> install_and_exit(const Release& release, std::string_view bytes);
// Removes the folders that updates killed before their installer started left in the
// system's temporary folder, by the exact names `install_and_exit` gives them: never one that
// a running copy of the program still holds, nor one whose installer was started (it may
// still be running). Meant for start-up.
void remove_update_leftovers();
// Clean-up that the shell wants to run before the process ends for an installer.
void set_before_exit(std::function<void()> hook);

}  // namespace tovik::updater
