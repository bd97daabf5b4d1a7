// The built-in settings of the self-updater and the program's package information: fixed
// when the program is built, never read from a file.
#pragma once
#include <string_view>

#ifndef TOVIK_UPDATER_PUBKEY
#error "TOVIK_UPDATER_PUBKEY must be defined by the build"
#endif

namespace tovik::updater {

struct PackageInfo {
  std::string_view name;
  std::string_view version;  // the running version that releases are compared with
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr PackageInfo kPackageInfo{
    "Tovik",
    "0.2.3",
    "Tovik",
    "Tovik - mod manager dla Valheima z Thunderstore i synchronizacja profili",
    "tovik",
};

// The base64 text of the release-signing minisign public key file (comment line and key
// line). Set with the CMake cache variable TOVIK_UPDATER_PUBKEY; never shown or logged.
inline constexpr std::string_view kPubkey = TOVIK_UPDATER_PUBKEY;

// The built-in manifest address. Each check replaces it with the one made from the
// `syncServer` setting, so it is never fetched.
inline constexpr std::string_view kEndpoint = "https://sync.tovik.app/updates/latest.json";

// How the Windows installer runs: shows its progress and asks nothing.
inline constexpr std::string_view kInstallMode = "passive";

}  // namespace tovik::updater
