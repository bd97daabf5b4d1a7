#include "install/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/crash_point.hpp"
#include "core/text.hpp"
#include "core/util.hpp"

namespace tovik {

namespace fs = std::filesystem;

// In: a staged item goes where nothing stood. Out: the profile's item goes into the staging
// folder. Replace: both, in that order. Rename: the profile's item takes another name in its
// folder.
enum class MoveKind : char { In = 'I', Out = 'O', Replace = 'R', Rename = 'N' };

struct StageMove {
  MoveKind kind;
  std::string rel;  // below the profile, names joined by "/"; of a rename, where the item stood
  // The identity of the item the move brings to its place (In, Replace, Rename;
  // `below::identity_of`); none in the journals of older versions, which did not record it.
  std::optional<std::string> item;
  std::string to;  // of a rename, its new name
};

namespace {

using Move = StageMove;

constexpr const char* kNew = "new";
constexpr const char* kOld = "old";
constexpr const char* kMovesFile = "moves";
constexpr size_t kStageIdDigits = 16;

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

bool moves_in(MoveKind k) { return k == MoveKind::In || k == MoveKind::Replace; }
bool moves_out(MoveKind k) { return k == MoveKind::Out || k == MoveKind::Replace; }

// Paths below the profile are text, names joined by "/": a change of thousands of files
// handles each path a few times, and no more is asked of them than joining.
std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (!folder.empty() && !name.empty()) out += '/';
  out += name;
  return out;
}

std::string_view folder_of(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string renamed(const Move& m) { return join(folder_of(m.rel), m.to); }

// Exactly the names `Stage::create` makes.
bool is_stage_name(std::string_view name) {
  if (!name.starts_with(kStagePrefix)) return false;
  name.remove_prefix(kStagePrefix.size());
  return is_lower_hex(name, kStageIdDigits);
}

// Strictly below BepInEx/config, the folder all mods share.
bool below_config(std::string_view rel) {
  constexpr std::string_view config = "BepInEx/config/";
  return rel.starts_with(config) && rel.size() > config.size();
}

// The journal: one record a move, each its kind's letter (lower case when it carries the
// item's identity, then a blank), its path, and a NUL, which no name holds; a rename's new
// name stands before its path, ended by a "/", which no name holds either. The commit record
// is "C" and the SHA-256 of the profile.json that lists the change.
std::string encode(const std::vector<Move>& moves) {
  std::string out;
  for (const Move& m : moves) {
    const char letter = static_cast<char>(m.kind);
    if (m.item) {
      out += static_cast<char>(letter - 'A' + 'a');
      out += *m.item;
      out += ' ';
    } else {
      out += letter;
    }
    if (m.kind == MoveKind::Rename) {
      out += m.to;
      out += '/';
    }
    out += m.rel;
    out += '\0';
  }
  return out;
}

std::string commit_record(std::string_view sha256) {
  std::string record = "C";
  record += sha256;
  record += '\0';
  return record;
}

struct Journal {
  std::vector<Move> moves;
  std::optional<std::string> committed;  // the SHA-256 of the profile.json of the change
};

std::optional<Move> decode_move(std::string_view record) {
  const char k = record.empty() ? '\0' : record[0];
  const bool with_item = k >= 'a' && k <= 'z';
  const char kind = with_item ? static_cast<char>(k - 'a' + 'A') : k;
  if (kind != 'I' && kind != 'O' && kind != 'R' && kind != 'N') return std::nullopt;
  record.remove_prefix(1);
  Move m{static_cast<MoveKind>(kind), {}, std::nullopt, {}};
  if (with_item) {
    const size_t blank = record.find(' ');
    if (blank == std::string_view::npos || blank == 0) return std::nullopt;
    m.item = std::string(record.substr(0, blank));
    record.remove_prefix(blank + 1);
  }
  if (m.kind == MoveKind::Rename) {
    const size_t slash = record.find('/');
    if (slash == std::string_view::npos || slash == 0 || !m.item) return std::nullopt;
    m.to = std::string(record.substr(0, slash));
    record.remove_prefix(slash + 1);
  }
  if (record.empty()) return std::nullopt;
  m.rel = std::string(record);
  return m;
}

Journal decode(std::string_view text) {
  Journal journal;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) break;  // a record cut short was never acted on
    const std::string_view record = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (record.size() == 65 && record[0] == 'C') {
      journal.committed = std::string(record.substr(1));
    } else if (auto m = decode_move(record)) {
      journal.moves.push_back(std::move(*m));
    }
  }
  return journal;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Whether the profile's profile.json is the one whose SHA-256 is `sha256`.
bool holds_record(const fs::path& profile, const std::string& sha256) {
  auto file = below::open_read(profile, kProfileFileName);
  if (!file || !*file) return false;
  auto text = read_all((**file).get());
  return text && sha256_hex(*text) == sha256;
}

// Whether `rel` is the item `item` (an unknown item is nobody's).
Result<bool> is_item(below::Folders& folders, const std::string& rel, const std::optional<std::string>& item) {
  auto id = folders.identity_of(rel);
  if (!id) return fail(id.error());
  return item && *id == item;
}

// Puts the profile back as it was before `moves`, as far as they were made, by the same
// renames the other way: what a move brought in goes back below the staging folder, what it
// took out comes back where nothing stands. Only what is still the item a move brought in is
// moved back, so another item standing there (later work, the user's) stays; an older
// version's journal, without identities, is undone by what stands where. Undoing twice
// changes nothing more.
Status undo(below::Folders& folders, const std::string& stage, const std::vector<Move>& moves) {
  Status result;
  auto keep_first = [&](Status s) {
    if (!s && result) result = std::move(s);
  };
  auto kinds = [&](const std::string& a, const std::string& b) -> Result<std::pair<below::Kind, below::Kind>> {
    auto ka = folders.kind_of(a);
    if (!ka) return fail(ka.error());
    auto kb = folders.kind_of(b);
    if (!kb) return fail(kb.error());
    return std::pair{*ka, *kb};
  };
  constexpr auto kMissing = below::Kind::Missing;
  for (auto m = moves.rbegin(); m != moves.rend(); ++m) {
    const std::string staged = join(join(stage, kNew), m->rel);
    const std::string kept = join(join(stage, kOld), m->rel);
    if (m->kind == MoveKind::Rename) {
      auto mine = is_item(folders, renamed(*m), m->item);
      auto back = folders.kind_of(m->rel);
      if (!mine || !back) {
        keep_first(fail(!mine ? mine.error() : back.error()));
      } else if (*mine && *back == kMissing) {
        keep_first(folders.rename_new(renamed(*m), m->rel));
      }
    }
    if (moves_in(m->kind)) {
      if (m->item) {
        auto mine = is_item(folders, m->rel, m->item);
        if (!mine) {
          keep_first(fail(mine.error()));
        } else if (*mine) {
          keep_first(folders.rename_new(m->rel, staged));
        }
      } else if (auto k = kinds(staged, m->rel); !k) {
        keep_first(fail(k.error()));
      } else if (k->first == kMissing && k->second != kMissing) {
        keep_first(folders.rename_new(m->rel, staged));
      }
    }
    if (moves_out(m->kind)) {
      // Taken out only when its place is empty now: a move that failed left it there, and
      // whatever stands there now stays.
      auto k = kinds(kept, m->rel);
      if (!k) {
        keep_first(fail(k.error()));
      } else if (k->first != kMissing && k->second == kMissing) {
        keep_first(folders.rename_new(kept, m->rel));
      }
    }
  }
  return result;
}

Status make(below::Folders& folders, const std::string& stage, const Move& m) {
  if (m.kind == MoveKind::Rename) return folders.rename_new(m.rel, renamed(m));
  if (moves_out(m.kind)) {
    const std::string kept = join(join(stage, kOld), m.rel);
    if (auto dir = folders.open(std::string(folder_of(kept)), true); !dir) return fail(dir.error());
    if (auto ok = folders.rename_new(m.rel, kept); !ok) return ok;
  }
  if (moves_in(m.kind)) return folders.rename_new(join(join(stage, kNew), m.rel), m.rel);
  return {};
}

// The identity of each item the moves bring in that its planning did not read, read before
// any move.
Status identify(below::Folders& folders, const std::string& stage, std::vector<Move>& moves) {
  for (Move& m : moves) {
    if (m.kind == MoveKind::Out || m.item) continue;
    auto id = folders.identity_of(m.kind == MoveKind::Rename ? m.rel : join(join(stage, kNew), m.rel));
    if (!id) return fail(id.error());
    if (!*id) return fail(errno_error(ENOENT));
    m.item = std::move(*id);
  }
  return {};
}

// Removes what the moves took out, each by its place below the staging folder, and the folders
// that leaves empty there: none of them is listed only to be emptied. Once the change is
// committed; what fails here is left for `remove_stage`.
void drop_taken_out(below::Folders& folders, const std::string& stage, const std::vector<Move>& moves) {
  const std::string old = join(stage, kOld);
  for (const Move& m : moves) {
    if (!moves_out(m.kind)) continue;
    std::string at = join(old, m.rel);
    if (!folders.remove(at)) return;
    while (at.size() > old.size()) {
      at = std::string(folder_of(at));
      if (auto removed = folders.remove_empty(at); !removed || !*removed) break;
    }
  }
}

// Takes a staging folder away: its journal first (what stays then is no longer undone), its
// marker last, so that a removal cut short leaves a folder the next start knows as its own.
Status remove_stage(below::Folders& folders, const std::string& stage) {
  for (const char* part : {kMovesFile, kNew, kOld}) {
    if (auto ok = folders.remove(join(stage, part)); !ok) return ok;
  }
  crash_point("stage emptied");
  if (auto ok = folders.remove(join(stage, kStageMarker)); !ok) return ok;
  return folders.remove(stage);
}

// The moves that bring the staged tree below `stage`/new into the profile (see Stage::place).
class Planner {
 public:
  Planner(below::Folders& folders, const std::string& stage, const std::vector<fs::path>& whole)
      : folders_(folders), staged_(join(stage, kNew)) {
    for (const fs::path& w : whole) whole_.push_back(w.native());
  }

  Result<std::vector<Move>> plan() {
    if (auto ok = merge(std::string()); !ok) return fail(ok.error());
    for (const std::string& w : whole_) {
      auto staged = folders_.kind_of(join(staged_, w));
      if (!staged) return fail(staged.error());
      if (*staged != below::Kind::Missing) continue;  // met by the walk, or below a folder moved whole
      auto live = folders_.kind_of(w);
      if (!live) return fail(live.error());
      if (*live != below::Kind::Missing) add(MoveKind::Out, w);
    }
    return std::move(moves_);
  }

 private:
  void add(MoveKind kind, const std::string& rel) { moves_.push_back({kind, rel, std::nullopt, {}}); }

  // `rel` is a folder both below the staging folder and in the profile.
  Status merge(const std::string& rel) {
    auto dir = folders_.open(join(staged_, rel));
    if (!dir) return fail(dir.error());
    // The folder of what is staged is made by the first item staged: a change that only takes
    // folders away makes none, one folder fewer to make and remove for each.
    if (!*dir && rel.empty()) return {};
    if (!*dir) return fail(errno_error(ENOENT));
    auto items = list_items(**dir);
    if (!items) return fail(items.error());
    std::sort(items->begin(), items->end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
    for (const DirItem& item : *items) {
      const std::string at = join(rel, item.name);
      auto live = folders_.kind_of(at);
      if (!live) return fail(live.error());
      if (*live == below::Kind::Missing) {
        add(MoveKind::In, at);
      } else if (std::find(whole_.begin(), whole_.end(), at) != whole_.end()) {
        add(MoveKind::Replace, at);
      } else if (item.folder && *live == below::Kind::Folder) {
        if (auto ok = merge(at); !ok) return ok;
      } else if (below_config(at)) {
        // What the user has there stays, whatever it is.
      } else if (item.folder) {
        return fail(*live == below::Kind::Link ? below::link_refused(folders_.root() / at) : errno_error(ENOTDIR));
      } else if (*live == below::Kind::Folder) {
        return fail(errno_error(EISDIR));
      } else {
        add(MoveKind::Replace, at);
      }
    }
    return {};
  }

  below::Folders& folders_;
  std::string staged_;
  std::vector<std::string> whole_;
  std::vector<Move> moves_;
};

}  // namespace

Result<Stage> Stage::create(const fs::path& profile) { return create(below::Folders(profile)); }

Result<Stage> Stage::create(below::Folders folders) {
  const fs::path profile = folders.root();
  auto root = folders.open(std::string(), true);
  if (!root) return fail(root.error());
  if (!*root) return fail(errno_error(ENOENT));
  const int at = **root;
  for (int attempt = 0;; ++attempt) {
    auto id = uuid_v4_hex();
    if (!id) return fail(id.error());
    std::string name = std::string(kStagePrefix) + id->substr(0, kStageIdDigits);
    if (::mkdirat(at, name.c_str(), 0755) != 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return fail(errno_error(errno));
    }
    UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return fail(errno_error(errno));
    // Held while this change owns the folder, so that no other holder of the profile lock
    // takes it for abandoned. A file system without locks gives none.
    (void)::flock(dir.get(), LOCK_EX | LOCK_NB);
    Stage stage(profile, std::move(name), std::move(dir), std::move(folders));
    const int made = stage.lock_.get();
    UniqueFd marker(
        ::openat(made, std::string(kStageMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (marker.get() < 0) return fail(errno_error(errno));
    if (auto ok = marker.close(); !ok) return fail(ok.error());
    crash_point("stage made");
    return stage;
  }
}

Stage::Stage(Stage&& o) noexcept
    : profile_(std::move(o.profile_)),
      name_(std::exchange(o.name_, std::string())),
      lock_(std::move(o.lock_)),
      folders_(std::move(o.folders_)),
      keep_(o.keep_) {}

Stage::~Stage() {
  if (name_.empty()) return;
  // Left behind when this fails; the next holder of the profile lock removes it.
  if (keep_ || !remove_stage(folders_, name_)) note_left_behind();
}

fs::path Stage::staged(const fs::path& rel) const {
  fs::path p = fs::path(name_) / kNew;
  if (!rel.empty()) p /= rel;
  return p;
}

Status Stage::place(const std::vector<fs::path>& whole, const Record* record) {
  auto moves = Planner(folders_, name_, whole).plan();
  if (!moves) return fail(moves.error());
  return commit(std::move(*moves), record);
}

Status Stage::rename(std::vector<StagedRename> renames, const Record* record) {
  std::vector<Move> moves;
  moves.reserve(renames.size());
  for (StagedRename& r : renames) {
    Move m{MoveKind::Rename, std::move(r.from), std::move(r.item), std::move(r.to)};
    if (r.there == below::Kind::Folder) return fail(errno_error(EISDIR));
    if (r.there != below::Kind::Missing) moves.push_back({MoveKind::Out, renamed(m), std::nullopt, {}});
    moves.push_back(std::move(m));
  }
  return commit(std::move(moves), record);
}

Status Stage::commit(std::vector<Move> moves, const Record* record) {
  std::optional<std::string> text;
  if (record) {
    auto made = profile_file_text(record->profile);
    if (!made) return fail(made.error());
    text = std::move(*made);
  }
  const bool flush = !record || record->flush;
  if (moves.empty()) return text ? write_profile_file(profile_, *text, flush) : Status{};
  if (auto ok = identify(folders_, name_, moves); !ok) return ok;

  const std::string& stage = name_;
  // The journal, in the folder this change holds open.
  const auto drop_journal = [&]() -> Status {
    if (::unlinkat(lock_.get(), kMovesFile, 0) != 0 && errno != ENOENT) return fail(errno_error(errno));
    return {};
  };
  UniqueFd written(::openat(lock_.get(), kMovesFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (written.get() < 0) return fail(errno_error(errno));
  if (auto ok = write_all(written.get(), encode(moves)); !ok) {
    (void)drop_journal();
    return ok;
  }
  Status placed;
  size_t made = 0;
  for (; made < moves.size(); ++made) {
    crash_point("stage move");
    placed = make(folders_, stage, moves[made]);
    if (!placed) {
      ++made;  // a move that failed may have made its first half
      break;
    }
  }
  if (placed) crash_point("stage moved");
  if (placed && text) {
    const std::string sha = sha256_hex(*text);
    placed = write_all(written.get(), commit_record(sha));
    if (placed) {
      crash_point("stage recorded");
      placed = write_profile_file(profile_, *text, flush);
      // A save that failed after its rename still saved it.
      if (!placed && holds_record(profile_, sha)) placed = {};
    }
    if (placed) crash_point("stage saved");
  }
  (void)written.close();
  if (placed) {
    // Once the journal is gone nothing is undone any more: the change is in place.
    auto dropped = drop_journal();
    if (dropped) {
      crash_point("stage committed");
      drop_taken_out(folders_, stage, moves);
      return {};
    }
    if (text) {
      keep_ = true;  // saved with its record: the next holder of the profile lock finishes it
      return {};
    }
    placed = dropped;
  }
  const std::vector<Move> begun(moves.begin(), moves.begin() + static_cast<ptrdiff_t>(made));
  if (undo(folders_, stage, begun) && drop_journal()) return placed;
  keep_ = true;  // the next holder of the profile lock tries again
  return placed;
}

Status save_record(const fs::path& profile, const Record& record) {
  auto text = profile_file_text(record.profile);
  if (!text) return fail(text.error());
  return write_profile_file(profile, *text, record.flush);
}

namespace {

// `recover_stages`; with `own_only`, only in a folder whose profile.json names that folder
// itself, one the program works in: a copy the user made of a profile folder is left as it is.
void settle_stages(const fs::path& profile, bool own_only) {
  below::Folders folders(profile);
  auto root = below::open_dir(profile, fs::path(), false);
  if (!root || !*root) return;
  auto items = list_items((**root).get());
  if (!items) return;
  bool checked = !own_only;
  for (const DirItem& item : *items) {
    if (!item.folder || !is_stage_name(item.name)) continue;
    if (!checked) {
      // Read only once a staging folder is met: almost never.
      if (profile_file_id(profile) != path_text(profile.filename())) return;
      checked = true;
    }
    const std::string& stage = item.name;
    // What cannot be settled now is left for the next holder of the profile lock.
    UniqueFd dir(::openat((**root).get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
      note_left_behind();
      continue;
    }
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;  // a running change's
    auto journal = below::open_read(profile, join(stage, kMovesFile));
    if (!journal) {
      note_left_behind();
      continue;
    }
    if (!*journal && !below::exists(profile, join(stage, kStageMarker))) {
      // Not of the program's making, unless it is empty.
      auto inside = list_items(dir.get());
      if (inside && inside->empty()) (void)folders.remove(stage);
      continue;
    }
    if (*journal) {
      // An older version's folder gets the marker, so a removal cut short still shows it ours.
      auto marked = below::create_file(profile, join(stage, kStageMarker), below::Existing::Keep);
      auto text = marked ? read_all((**journal).get()) : Result<std::string>(fail(marked.error()));
      if (!text) {
        note_left_behind();
        continue;
      }
      const Journal j = decode(*text);
      const bool committed = j.committed && holds_record(profile, *j.committed);
      if (!committed && !undo(folders, stage, j.moves)) {
        note_left_behind();
        continue;
      }
    }
    if (!remove_stage(folders, stage)) note_left_behind();
  }
}

}  // namespace

void recover_stages(const fs::path& profile) { settle_stages(profile, false); }

void settle_profiles(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "profiles", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    if (is_abandoned_creation(it->path())) {
      (void)delete_profile_folder(data_dir, path_text(it->path().filename()));
      continue;
    }
    settle_stages(it->path(), true);
  }
}

}  // namespace tovik
