// Staging of a change to a profile's mod files. An archive is unpacked below a staging
// folder first; only when all of it is there are its files moved into place, each by one
// rename within the profile, and a failed move undoes the ones before it. So a corrupt
// archive, a full disk or a failed write leaves the profile's files as they were. Taking a
// mod's folders away and switching its files off or on go through a staging folder too.
//
// The staging folder is ".staging-" and 16 hex digits at the profile's root: a name no
// package full name can have (those hold no "."), below no folder the loader or the program
// reads. It holds a marker file from its start, so that only folders of exactly this making
// are ever taken for the program's own. Before the first move the list of moves is written
// into it (the journal), with the identity of each item a move brings in; after the moves, the
// journal gets the SHA-256 of the profile.json that lists the change, that file is saved,
// and the journal goes. So a process killed at any point is settled by the next holder of
// the profile lock (`settle_profiles`): when profile.json is the one the journal names, the
// change is finished, else its moves are undone.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/confined.hpp"
#include "core/error.hpp"
#include "profile/profile.hpp"

namespace tovik {

inline constexpr std::string_view kStagePrefix = ".staging-";
// The file each staging folder holds from its start.
inline constexpr std::string_view kStageMarker = ".tovik-stage";

struct StageMove;

// What a change to a profile's files is committed with.
struct Record {
  const Profile& profile;  // the profile as it is once the change is made
  // Whether its save reaches the disk (fsync) before the change counts as done. A save that a
  // later save of the same command follows may leave it out: a kill loses nothing written,
  // only a power loss can, and the command's last save is flushed.
  bool flush = true;
};

// A rename that `Stage::rename` makes, planned from a listing of its folder: the item at
// `from` below the profile, known by its identity `item` (`below::identity_at`), takes the
// name `to` in the same folder, where `there` stands now.
struct StagedRename {
  std::string from;  // names joined by "/"
  std::string to;
  std::string item;
  below::Kind there;
};

class Stage {
 public:
  // Makes a new staging folder in `profile` (the profile folder too when it is missing).
  [[nodiscard]] static Result<Stage> create(const std::filesystem::path& profile);
  // The same, going on with the profile's folders that the caller has open.
  [[nodiscard]] static Result<Stage> create(below::Folders folders);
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
  // With `record` (the profile as it is with this change), the moves and the saving of the
  // record as profile.json are one step: a failed save undoes the moves too.
  [[nodiscard]] Status place(const std::vector<std::filesystem::path>& whole, const Record* record = nullptr);

  // Makes the renames, replacing a file that stands at a new name; committed with `record` as
  // `place` does. A folder at a new name is refused before anything moves.
  [[nodiscard]] Status rename(std::vector<StagedRename> renames, const Record* record = nullptr);

 private:
  Stage(std::filesystem::path profile, std::string name, UniqueFd lock, below::Folders folders)
      : profile_(std::move(profile)), name_(std::move(name)), lock_(std::move(lock)), folders_(std::move(folders)) {}
  Status commit(std::vector<StageMove> moves, const Record* record);

  std::filesystem::path profile_;
  std::string name_;
  UniqueFd lock_;           // the folder, locked while this change owns it
  below::Folders folders_;  // the profile's, open while the change works in them
  bool keep_ = false;       // a journal is left in the folder for the next holder of the lock
};

// Saves the record as profile.json of `profile`: a change that has no files to move.
[[nodiscard]] Status save_record(const std::filesystem::path& profile, const Record& record);

// Settles every staging folder in `profile` that no running change holds: a journal whose
// profile.json was saved is finished, any other is undone, and the folder goes. An undo puts
// back only what is still the item its move brought in. Failures leave a folder for later.
void recover_stages(const std::filesystem::path& profile);

// For every profile of the data folder: a creation whose maker was killed is removed whole,
// and the staging folders are settled in each folder whose profile.json names that folder
// itself (a copy the user made of a profile folder stays as it is). Run by a holder of the
// profile lock as it takes it, when one before may have left something unfinished
// (core/app_state.hpp).
void settle_profiles(const std::filesystem::path& data_dir);

}  // namespace tovik
