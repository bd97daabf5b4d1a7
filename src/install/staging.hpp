// Staging of an install inside a profile folder. An archive is unpacked below a staging
// folder first; only when all of it is there are its files moved into place, each by one
// rename within the profile, and a failed move undoes the ones before it. So a corrupt
// archive, a full disk or a failed write leaves the profile's files as they were.
//
// The staging folder is ".staging-" and hex digits at the profile's root: a name no package
// full name can have (those hold no "."), below no folder the loader or the program reads.
// Before the first move the list of moves is written into it, so that a process killed in
// the middle of them is undone at the next start (`recover_stages`).
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined.hpp"
#include "core/error.hpp"

namespace tovik {

inline constexpr std::string_view kStagePrefix = ".staging-";

class Stage {
 public:
  // Makes a new staging folder in `profile` (the profile folder too when it is missing).
  [[nodiscard]] static Result<Stage> create(const std::filesystem::path& profile);
  Stage(Stage&& o) noexcept;
  Stage& operator=(Stage&&) = delete;
  // Removes the folder, unless moves it could not undo are recorded there for the next start.
  ~Stage();

  [[nodiscard]] const std::filesystem::path& profile() const { return profile_; }
  // Where a file that will land at `rel` below the profile is unpacked, relative to the profile.
  [[nodiscard]] std::filesystem::path staged(const std::filesystem::path& rel = {}) const;

  // Moves everything staged into the profile:
  // - each folder of `whole` replaces the profile's folder there as a whole, and a folder of
  //   `whole` that has nothing staged is taken away;
  // - below BepInEx/config whatever already stands stays, and only what is missing is added;
  // - any other staged file replaces the profile's file (a link by itself), and folders merge.
  // A link on the way into the profile, or a folder where a file goes (or the reverse), is
  // refused before anything moves. A failed move undoes the moves before it.
  [[nodiscard]] Status place(const std::vector<std::filesystem::path>& whole);

 private:
  Stage(std::filesystem::path profile, std::string name, UniqueFd lock)
      : profile_(std::move(profile)), name_(std::move(name)), lock_(std::move(lock)) {}
  std::filesystem::path profile_;
  std::string name_;
  UniqueFd lock_;      // the folder, locked while this install owns it
  bool keep_ = false;  // moves it could not undo are recorded in the folder
};

// Undoes the unfinished moves of every staging folder in `profile` that no running install
// holds, then removes those folders. Failures leave a folder for the next start.
void recover_stages(const std::filesystem::path& profile);

// Tests only: called with the number of each move just before it is made, so that a test
// can stop the process between two moves.
void set_stage_move_hook(void (*hook)(size_t move));

}  // namespace tovik
