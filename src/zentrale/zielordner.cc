#include "zentrale/zielordner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "base/paths.h"
#include "base/text.h"

namespace marlox::zentrale {
namespace {

Error unsicher(const std::string& ordner) {
  return Error(ordner +
               " kann von anderen Benutzern verändert werden; panel cert schreibt dort "
               "nicht.");
}

bool gruppeOderAndere(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

/// Whether a user other than root and `aufrufer` can change the entries of
/// a directory: it is theirs, or group or others may write it, sticky or not
/// (`oben`: a directory above the one written into, where sticky is fine).
bool fremd(const struct stat& st, uid_t aufrufer, bool oben) {
  if (st.st_uid != 0 && st.st_uid != aufrufer) return true;
  if (!gruppeOderAndere(st)) return false;
  return !(oben && (st.st_mode & S_ISVTX) != 0);
}

std::string unter(const std::string& ordner, const std::string& name) {
  return ordner == "/" ? "/" + name : ordner + "/" + name;
}

/// How a walk along a path ended.
enum class Art {
  kVerzeichnis,  // the whole path is a directory
  kFehlt,        // an element is not there
  kAnderes,      // an element is not a directory
  kUnklar,       // an element could not be looked at (the writing will say why)
};

struct Ende {
  Art art = Art::kVerzeichnis;
  std::string ordner;     ///< the real path of the last directory reached
  struct stat st {};      ///< its status
  bool letztes = false;   ///< the element that ended the walk is the path's last
  std::string element;    ///< that element's path below `ordner`
  bool aus_link = false;  ///< that element was named by a link
};

/// An element of the path still to walk, and whether a link's text gave it.
struct Teil {
  std::string name;
  bool aus_link;
};

void vorne(std::deque<Teil>& rest, std::string_view pfad, bool aus_link) {
  const std::vector<std::string_view> teile = text::Split(pfad, '/');
  for (auto it = teile.rbegin(); it != teile.rend(); ++it) {
    if (!it->empty() && *it != ".") rest.push_front({std::string(*it), aus_link});
  }
}

/// Resolves `pfad` from the root as the kernel does, element by element and
/// following every link, and judges each directory it enters as one above
/// the directory written into. `ordner` stays the real path of where the
/// walk is: ".." is its parent, as the kernel takes it.
Expected<Ende> gehen(const std::string& pfad, uid_t aufrufer) {
  Ende e;
  std::deque<Teil> rest;
  const auto halt = [&](Art art) {
    e.art = art;
    e.letztes = rest.empty();
    return e;
  };
  vorne(rest, pfad, false);
  if (!pfad.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return halt(Art::kUnklar);
    vorne(rest, cwd, false);
  }
  e.ordner = "/";
  if (::lstat("/", &e.st) != 0) return halt(Art::kUnklar);
  if (fremd(e.st, aufrufer, true)) return Fail(unsicher("/"));
  for (int links = 0; !rest.empty();) {
    const auto [name, aus_link] = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      e.ordner = paths::Dir(e.ordner);
      if (::lstat(e.ordner.c_str(), &e.st) != 0) return halt(Art::kUnklar);
      continue;
    }
    const std::string p = unter(e.ordner, name);
    e.element = p;
    e.aus_link = aus_link;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return halt(errno == ENOENT ? Art::kFehlt : Art::kUnklar);
    if (S_ISLNK(st.st_mode)) {
      // A link in a directory others may add to (a sticky one, else it was
      // refused) is someone else's choice of where to write, unless root or
      // the caller made it.
      if (gruppeOderAndere(e.st) && st.st_uid != 0 && st.st_uid != aufrufer) {
        return Fail(unsicher(p));
      }
      std::string ziel(PATH_MAX, '\0');
      const ssize_t n = ::readlink(p.c_str(), ziel.data(), ziel.size());
      if (n < 0 || ++links > 40) return halt(Art::kUnklar);
      ziel.resize(static_cast<std::size_t>(n));
      vorne(rest, ziel, true);
      if (ziel.starts_with('/')) {
        e.ordner = "/";
        if (::lstat("/", &e.st) != 0) return halt(Art::kUnklar);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return halt(Art::kAnderes);
    if (fremd(st, aufrufer, true)) return Fail(unsicher(p));
    e.ordner = p;
    e.st = st;
  }
  return halt(Art::kVerzeichnis);
}

}  // namespace

Expected<std::string> ZielordnerPruefen(const std::string& dir,
                                        std::span<const std::string_view> namen, uid_t aufrufer) {
  // An empty name is no directory at all; the writing says so.
  if (dir.empty()) return "";
  // The path the files are written under: cleaned, as their names are.
  auto ende = gehen(paths::Clean(dir), aufrufer);
  if (!ende) return Fail(ende.error());
  // What a link names is not made here (nor by the writing: a dangling
  // link stays an error).
  if (ende->art == Art::kFehlt) return ende->aus_link ? "" : ende->element;
  if (ende->art != Art::kVerzeichnis) return "";
  if (fremd(ende->st, aufrufer, false)) return Fail(unsicher(ende->ordner));
  for (std::string_view name : namen) {
    auto datei = gehen(unter(ende->ordner, std::string(name)), aufrufer);
    if (!datei) return Fail(datei.error());
    // The file (or a link's target) is made or replaced in the directory it
    // is in; anything else is for the writing to refuse.
    const bool geschrieben = (datei->art == Art::kFehlt || datei->art == Art::kAnderes);
    if (geschrieben && datei->letztes && fremd(datei->st, aufrufer, false)) {
      return Fail(unsicher(datei->ordner));
    }
  }
  return "";
}

}  // namespace marlox::zentrale
