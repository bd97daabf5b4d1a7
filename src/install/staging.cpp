#include "install/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "core/util.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNew = "new";
constexpr const char* kOld = "old";
constexpr const char* kMovesFile = "moves";

std::atomic<void (*)(size_t)> move_hook = nullptr;

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// In: a staged item goes where nothing stood. Out: the profile's item goes into the staging
// folder. Replace: both, in that order.
enum class MoveKind : char { In = 'I', Out = 'O', Replace = 'R' };
struct Move {
  MoveKind kind;
  fs::path rel;  // below the profile
};

bool moves_in(MoveKind k) { return k != MoveKind::Out; }
bool moves_out(MoveKind k) { return k != MoveKind::In; }

// Strictly below BepInEx/config, the folder all mods share.
bool below_config(const fs::path& rel) {
  auto it = rel.begin();
  if (it == rel.end() || *it != "BepInEx") return false;
  if (++it == rel.end() || *it != "config") return false;
  return ++it != rel.end();
}

// Each move as its kind's letter and its path, ended by a NUL, which no name holds.
std::string encode(const std::vector<Move>& moves) {
  std::string out;
  for (const Move& m : moves) {
    out += static_cast<char>(m.kind);
    out += m.rel.native();
    out += '\0';
  }
  return out;
}

std::vector<Move> decode(std::string_view text) {
  std::vector<Move> moves;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) break;  // a record cut short was never acted on
    const std::string_view record = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (record.size() < 2) continue;
    const char k = record[0];
    if (k != 'I' && k != 'O' && k != 'R') continue;
    moves.push_back({static_cast<MoveKind>(k), fs::path(std::string(record.substr(1)))});
  }
  return moves;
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

// Puts the profile back as it was before `moves`, as far as they were made, by the same
// renames the other way: what a move brought in goes back below the staging folder (its
// staged place is empty), what it took out comes back. Undoing twice changes nothing more.
Status undo(const fs::path& profile, const fs::path& stage, const std::vector<Move>& moves) {
  Status result;
  auto keep_first = [&](Status s) {
    if (!s && result) result = std::move(s);
  };
  for (auto m = moves.rbegin(); m != moves.rend(); ++m) {
    if (moves_in(m->kind)) {
      auto staged = below::kind_of(profile, stage / kNew / m->rel);
      auto live = below::kind_of(profile, m->rel);
      if (!staged || !live) {
        keep_first(fail(!staged ? staged.error() : live.error()));
        continue;
      }
      if (*staged == below::Kind::Missing && *live != below::Kind::Missing)
        keep_first(below::rename_new(profile, m->rel, stage / kNew / m->rel));
    }
    if (moves_out(m->kind)) {
      // Taken out only when its place is empty now: a move that failed left it there.
      auto kept = below::kind_of(profile, stage / kOld / m->rel);
      auto live = below::kind_of(profile, m->rel);
      if (!kept || !live) {
        keep_first(fail(!kept ? kept.error() : live.error()));
      } else if (*kept != below::Kind::Missing && *live == below::Kind::Missing) {
        keep_first(below::rename_new(profile, stage / kOld / m->rel, m->rel));
      }
    }
  }
  return result;
}

Status make(const fs::path& profile, const fs::path& stage, const Move& m) {
  if (moves_out(m.kind)) {
    const fs::path kept = stage / kOld / m.rel;
    if (auto dir = below::open_dir(profile, kept.parent_path(), true); !dir) return fail(dir.error());
    if (auto ok = below::rename_new(profile, m.rel, kept); !ok) return ok;
  }
  if (moves_in(m.kind)) return below::rename_new(profile, stage / kNew / m.rel, m.rel);
  return {};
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
      if (*live != below::Kind::Missing) moves_.push_back({MoveKind::Out, w});
    }
    return std::move(moves_);
  }

 private:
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
        moves_.push_back({MoveKind::In, at});
      } else if (std::find(whole_.begin(), whole_.end(), at) != whole_.end()) {
        moves_.push_back({MoveKind::Replace, at});
      } else if (item.folder && *live == below::Kind::Folder) {
        if (auto ok = merge(at); !ok) return ok;
      } else if (below_config(at)) {
        // What the user has there stays, whatever it is.
      } else if (item.folder) {
        return fail(*live == below::Kind::Link ? below::link_refused(profile_ / at) : errno_error(ENOTDIR));
      } else if (*live == below::Kind::Folder) {
        return fail(errno_error(EISDIR));
      } else {
        moves_.push_back({MoveKind::Replace, at});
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
    std::string name = std::string(kStagePrefix) + id->substr(0, 16);
    if (::mkdirat(at, name.c_str(), 0755) != 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return fail(errno_error(errno));
    }
    UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return fail(errno_error(errno));
    // Held while this install owns the folder, so a start of another copy leaves it alone.
    // A file system without locks gives none.
    (void)::flock(dir.get(), LOCK_EX | LOCK_NB);
    Stage stage(profile, std::move(name), std::move(dir));
    if (::mkdirat(stage.lock_.get(), kNew, 0755) != 0) return fail(errno_error(errno));
    return stage;
  }
}

Stage::Stage(Stage&& o) noexcept
    : profile_(std::move(o.profile_)),
      name_(std::exchange(o.name_, std::string())),
      lock_(std::move(o.lock_)),
      keep_(o.keep_) {}

Stage::~Stage() {
  if (name_.empty() || keep_) return;
  // Left behind when this fails; the next start removes it.
  (void)below::remove(profile_, name_);
}

fs::path Stage::staged(const fs::path& rel) const {
  fs::path p = fs::path(name_) / kNew;
  if (!rel.empty()) p /= rel;
  return p;
}

Status Stage::place(const std::vector<fs::path>& whole) {
  const fs::path stage = name_;
  auto moves = Planner(profile_, stage, whole).plan();
  if (!moves) return fail(moves.error());
  if (moves->empty()) return {};

  const fs::path journal = stage / kMovesFile;
  {
    auto file = below::create_file(profile_, journal, below::Existing::Fresh);
    if (!file) return fail(file.error());
    if (auto ok = write_all((*file)->get(), encode(*moves)); !ok) return ok;
    if (auto ok = (*file)->close(); !ok) return ok;
  }
  Status placed;
  size_t made = 0;
  for (; made < moves->size(); ++made) {
    if (auto hook = move_hook.load()) hook(made);
    placed = make(profile_, stage, (*moves)[made]);
    if (!placed) break;
  }
  // With the list gone nothing is undone any more: the install is in place.
  if (placed) placed = below::remove(profile_, journal);
  if (placed) return {};

  std::vector<Move> begun(moves->begin(), moves->begin() + static_cast<ptrdiff_t>(std::min(made + 1, moves->size())));
  if (undo(profile_, stage, begun) && below::remove(profile_, journal)) return placed;
  keep_ = true;  // the next start tries again
  return placed;
}

void recover_stages(const fs::path& profile) {
  auto root = below::open_dir(profile, fs::path(), false);
  if (!root || !*root) return;
  auto items = list_items((**root).get());
  if (!items) return;
  for (const DirItem& item : *items) {
    if (!item.folder || !item.name.starts_with(kStagePrefix)) continue;
    UniqueFd dir(::openat((**root).get(), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;  // a running install's
    UniqueFd journal(::openat(dir.get(), kMovesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (journal.get() >= 0) {
      auto text = read_all(journal.get());
      if (!text) continue;
      if (!undo(profile, item.name, decode(*text))) continue;
      if (!below::remove(profile, fs::path(item.name) / kMovesFile)) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    (void)below::remove(profile, item.name);
  }
}

void set_stage_move_hook(void (*hook)(size_t)) { move_hook = hook; }

}  // namespace tovik
