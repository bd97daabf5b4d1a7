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
  fs::path rel;  // below the profile; of a rename, where the item stood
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

fs::path renamed(const Move& m) { return m.rel.parent_path() / m.to; }

// Exactly the names `Stage::create` makes.
bool is_stage_name(std::string_view name) {
  if (!name.starts_with(kStagePrefix)) return false;
  name.remove_prefix(kStagePrefix.size());
  return is_lower_hex(name, kStageIdDigits);
}

// Strictly below BepInEx/config, the folder all mods share.
bool below_config(const fs::path& rel) {
  auto it = rel.begin();
  if (it == rel.end() || *it != "BepInEx") return false;
  if (++it == rel.end() || *it != "config") return false;
  return ++it != rel.end();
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
      out += *m.item + ' ';
    } else {
      out += letter;
    }
    if (m.kind == MoveKind::Rename) out += m.to + '/';
    out += m.rel.native();
    out += '\0';
  }
  return out;
}

std::string commit_record(std::string_view sha256) { return "C" + std::string(sha256) + '\0'; }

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
  m.rel = fs::path(std::string(record));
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
Result<bool> is_item(const fs::path& profile, const fs::path& rel, const std::optional<std::string>& item) {
  auto id = below::identity_of(profile, rel);
  if (!id) return fail(id.error());
  return item && *id == item;
}

// Puts the profile back as it was before `moves`, as far as they were made, by the same
// renames the other way: what a move brought in goes back below the staging folder, what it
// took out comes back where nothing stands. Only what is still the item a move brought in is
// moved back, so another item standing there (later work, the user's) stays; an older
// version's journal, without identities, is undone by what stands where. Undoing twice
// changes nothing more.
Status undo(const fs::path& profile, const fs::path& stage, const std::vector<Move>& moves) {
  Status result;
  auto keep_first = [&](Status s) {
    if (!s && result) result = std::move(s);
  };
  auto kinds = [&](const fs::path& a, const fs::path& b) -> Result<std::pair<below::Kind, below::Kind>> {
    auto ka = below::kind_of(profile, a);
    if (!ka) return fail(ka.error());
    auto kb = below::kind_of(profile, b);
    if (!kb) return fail(kb.error());
    return std::pair{*ka, *kb};
  };
  constexpr auto kMissing = below::Kind::Missing;
  for (auto m = moves.rbegin(); m != moves.rend(); ++m) {
    const fs::path staged = stage / kNew / m->rel;
    if (m->kind == MoveKind::Rename) {
      auto mine = is_item(profile, renamed(*m), m->item);
      auto back = below::kind_of(profile, m->rel);
      if (!mine || !back) {
        keep_first(fail(!mine ? mine.error() : back.error()));
      } else if (*mine && *back == kMissing) {
        keep_first(below::rename_new(profile, renamed(*m), m->rel));
      }
    }
    if (moves_in(m->kind)) {
      if (m->item) {
        auto mine = is_item(profile, m->rel, m->item);
        if (!mine) {
          keep_first(fail(mine.error()));
        } else if (*mine) {
          keep_first(below::rename_new(profile, m->rel, staged));
        }
      } else if (auto k = kinds(staged, m->rel); !k) {
        keep_first(fail(k.error()));
      } else if (k->first == kMissing && k->second != kMissing) {
        keep_first(below::rename_new(profile, m->rel, staged));
      }
    }
    if (moves_out(m->kind)) {
      // Taken out only when its place is empty now: a move that failed left it there, and
      // whatever stands there now stays.
      auto k = kinds(stage / kOld / m->rel, m->rel);
      if (!k) {
        keep_first(fail(k.error()));
      } else if (k->first != kMissing && k->second == kMissing) {
        keep_first(below::rename_new(profile, stage / kOld / m->rel, m->rel));
      }
    }
  }
  return result;
}

Status make(const fs::path& profile, const fs::path& stage, const Move& m) {
  if (m.kind == MoveKind::Rename) return below::rename_new(profile, m.rel, renamed(m));
  if (moves_out(m.kind)) {
    const fs::path kept = stage / kOld / m.rel;
    if (auto dir = below::open_dir(profile, kept.parent_path(), true); !dir) return fail(dir.error());
    if (auto ok = below::rename_new(profile, m.rel, kept); !ok) return ok;
  }
  if (moves_in(m.kind)) return below::rename_new(profile, stage / kNew / m.rel, m.rel);
  return {};
}

// The identity of each item the moves bring in, read before any move.
Status identify(const fs::path& profile, const fs::path& stage, std::vector<Move>& moves) {
  for (Move& m : moves) {
    if (m.kind == MoveKind::Out) continue;
    auto id = below::identity_of(profile, m.kind == MoveKind::Rename ? m.rel : stage / kNew / m.rel);
    if (!id) return fail(id.error());
    if (!*id) return fail(errno_error(ENOENT));
    m.item = std::move(*id);
  }
  return {};
}

// Takes a staging folder away: its journal first (what stays then is no longer undone), its
// marker last, so that a removal cut short leaves a folder the next start knows as its own.
Status remove_stage(const fs::path& profile, const fs::path& stage) {
  for (const char* part : {kMovesFile, kNew, kOld}) {
    if (auto ok = below::remove(profile, stage / part); !ok) return ok;
  }
  crash_point("stage emptied");
  if (auto ok = below::remove(profile, stage / kStageMarker); !ok) return ok;
  return below::remove(profile, stage);
}

// The moves that bring the staged tree below `stage`/new into the profile (see Stage::place).
class Planner {
 public:
  Planner(const fs::path& profile, const fs::path& stage, const std::vector<fs::path>& whole)
      : profile_(profile), staged_(stage / kNew), whole_(whole) {}

  Result<std::vector<Move>> plan() {
    if (auto ok = merge(fs::path()); !ok) return fail(ok.error());
    for (const fs::path& w : whole_) {
      auto staged = below::kind_of(profile_, staged_ / w);
      if (!staged) return fail(staged.error());
      if (*staged != below::Kind::Missing) continue;  // met by the walk, or below a folder moved whole
      auto live = below::kind_of(profile_, w);
      if (!live) return fail(live.error());
      if (*live != below::Kind::Missing) add(MoveKind::Out, w);
    }
    return std::move(moves_);
  }

 private:
  void add(MoveKind kind, const fs::path& rel) { moves_.push_back({kind, rel, std::nullopt, {}}); }

  // `rel` is a folder both below the staging folder and in the profile.
  Status merge(const fs::path& rel) {
    auto dir = below::open_dir(profile_, staged_ / rel, false);
    if (!dir) return fail(dir.error());
    if (!*dir) return fail(errno_error(ENOENT));
    auto items = list_items((*dir)->get());
    if (!items) return fail(items.error());
    std::sort(items->begin(), items->end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
    for (const DirItem& item : *items) {
      const fs::path at = rel / item.name;
      auto live = below::kind_of(profile_, at);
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
        return fail(*live == below::Kind::Link ? below::link_refused(profile_ / at) : errno_error(ENOTDIR));
      } else if (*live == below::Kind::Folder) {
        return fail(errno_error(EISDIR));
      } else {
        add(MoveKind::Replace, at);
      }
    }
    return {};
  }

  const fs::path& profile_;
  fs::path staged_;
  const std::vector<fs::path>& whole_;
  std::vector<Move> moves_;
};

}  // namespace

Result<Stage> Stage::create(const fs::path& profile) {
  auto root = below::open_dir(profile, fs::path(), true);
  if (!root) return fail(root.error());
  if (!*root) return fail(errno_error(ENOENT));
  const int at = (**root).get();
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
    Stage stage(profile, std::move(name), std::move(dir));
    auto marker = below::create_file(profile, fs::path(stage.name_) / kStageMarker, below::Existing::Fresh);
    if (!marker) return fail(marker.error());
    if (auto ok = (*marker)->close(); !ok) return fail(ok.error());
    if (::mkdirat(stage.lock_.get(), kNew, 0755) != 0) return fail(errno_error(errno));
    crash_point("stage made");
    return stage;
  }
}

Stage::Stage(Stage&& o) noexcept
    : profile_(std::move(o.profile_)),
      name_(std::exchange(o.name_, std::string())),
      lock_(std::move(o.lock_)),
      keep_(o.keep_) {}

Stage::~Stage() {
  if (name_.empty()) return;
  // Left behind when this fails; the next holder of the profile lock removes it.
  if (keep_ || !remove_stage(profile_, name_)) note_left_behind();
}

fs::path Stage::staged(const fs::path& rel) const {
  fs::path p = fs::path(name_) / kNew;
  if (!rel.empty()) p /= rel;
  return p;
}

Status Stage::place(const std::vector<fs::path>& whole, const Profile* record) {
  auto moves = Planner(profile_, name_, whole).plan();
  if (!moves) return fail(moves.error());
  return commit(std::move(*moves), record);
}

Status Stage::rename(const std::vector<std::pair<fs::path, std::string>>& renames, const Profile* record) {
  std::vector<Move> moves;
  for (const auto& [from, to] : renames) {
    Move m{MoveKind::Rename, from, std::nullopt, to};
    auto there = below::kind_of(profile_, renamed(m));
    if (!there) return fail(there.error());
    if (*there == below::Kind::Folder) return fail(errno_error(EISDIR));
    if (*there != below::Kind::Missing) moves.push_back({MoveKind::Out, renamed(m), std::nullopt, {}});
    moves.push_back(std::move(m));
  }
  return commit(std::move(moves), record);
}

Status Stage::commit(std::vector<Move> moves, const Profile* record) {
  std::optional<std::string> text;
  if (record) {
    auto made = profile_file_text(*record);
    if (!made) return fail(made.error());
    text = std::move(*made);
  }
  if (moves.empty()) return text ? write_profile_file(profile_, *text) : Status{};
  if (auto ok = identify(profile_, name_, moves); !ok) return ok;

  const fs::path stage = name_;
  const fs::path journal = stage / kMovesFile;
  auto file = below::create_file(profile_, journal, below::Existing::Fresh);
  if (!file) return fail(file.error());
  UniqueFd written = std::move(**file);
  if (auto ok = write_all(written.get(), encode(moves)); !ok) {
    (void)below::remove(profile_, journal);
    return ok;
  }
  Status placed;
  size_t made = 0;
  for (; made < moves.size(); ++made) {
    crash_point("stage move");
    placed = make(profile_, stage, moves[made]);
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
      placed = write_profile_file(profile_, *text);
      // A save that failed after its rename still saved it.
      if (!placed && holds_record(profile_, sha)) placed = {};
    }
    if (placed) crash_point("stage saved");
  }
  (void)written.close();
  if (placed) {
    // Once the journal is gone nothing is undone any more: the change is in place.
    auto dropped = below::remove(profile_, journal);
    if (dropped) {
      crash_point("stage committed");
      return {};
    }
    if (text) {
      keep_ = true;  // saved with its record: the next holder of the profile lock finishes it
      return {};
    }
    placed = dropped;
  }
  const std::vector<Move> begun(moves.begin(), moves.begin() + static_cast<ptrdiff_t>(made));
  if (undo(profile_, stage, begun) && below::remove(profile_, journal)) return placed;
  keep_ = true;  // the next holder of the profile lock tries again
  return placed;
}

Status save_record(const fs::path& profile, const Profile& record) {
  auto text = profile_file_text(record);
  if (!text) return fail(text.error());
  return write_profile_file(profile, *text);
}

namespace {

// `recover_stages`; with `own_only`, only in a folder whose profile.json names that folder
// itself, one the program works in: a copy the user made of a profile folder is left as it is.
void settle_stages(const fs::path& profile, bool own_only) {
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
    const fs::path stage = item.name;
    // What cannot be settled now is left for the next holder of the profile lock.
    const auto left = [] { note_left_behind(); };
    UniqueFd dir(::openat((**root).get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
      left();
      continue;
    }
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;  // a running change's
    auto journal = below::open_read(profile, stage / kMovesFile);
    if (!journal) {
      left();
      continue;
    }
    if (!*journal && !below::exists(profile, stage / kStageMarker)) {
      // Not of the program's making, unless it is empty.
      auto inside = list_items(dir.get());
      if (inside && inside->empty()) (void)below::remove(profile, stage);
      continue;
    }
    if (*journal) {
      // An older version's folder gets the marker, so a removal cut short still shows it ours.
      auto marked = below::create_file(profile, stage / kStageMarker, below::Existing::Keep);
      auto text = marked ? read_all((**journal).get()) : Result<std::string>(fail(marked.error()));
      if (!text) {
        left();
        continue;
      }
      const Journal j = decode(*text);
      const bool committed = j.committed && holds_record(profile, *j.committed);
      if (!committed && !undo(profile, stage, j.moves)) {
        left();
        continue;
      }
    }
    if (!remove_stage(profile, stage)) left();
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
