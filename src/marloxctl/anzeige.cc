#include "marloxctl/anzeige.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/text.h"

namespace marlox::cli {

struct Anzeige::Zustand {
  bool terminal = false;         ///< standard error is a terminal
  bool ausgabe_dort = false;     ///< standard output is one too (the same, as a rule)
  std::atomic<bool> frei{true};  ///< the cursor stands at the start of a line
  std::atomic<bool> gezeichnet{false};
};

namespace {

/// Writes all of `s` to standard error; a failed write is left: the line
/// is a courtesy and must not change how the command ends.
void schreiben(const std::string& s) {
  std::size_t n = 0;
  while (n < s.size()) {
    const ssize_t w = ::write(STDERR_FILENO, s.data() + n, s.size() - n);
    if (w <= 0) return;
    n += static_cast<std::size_t>(w);
  }
}

/// `was` cut to `platz` characters (a cut one ends in "..."), never inside a character.
std::string gekuerzt(std::string_view was, std::size_t platz) {
  if (text::Width(was) <= platz) return std::string(was);
  if (platz <= 3) return std::string(platz, '.');
  std::string out;
  for (std::size_t n = 0; !was.empty() && n < platz - 3; ++n) {
    const auto len = static_cast<std::size_t>(text::DecodeRune(was).len);
    out.append(was.substr(0, len));
    was.remove_prefix(len);
  }
  return out + "...";
}

/// The terminal's width; 80 when it does not say.
std::size_t breite() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

Anzeige::Anzeige() : z_(std::make_shared<Zustand>()) {
  z_->terminal = ::isatty(STDERR_FILENO) == 1;
  z_->ausgabe_dort = ::isatty(STDOUT_FILENO) == 1;
}

Progress Anzeige::Fortschritt() const {
  if (!z_->terminal) return {};
  const std::shared_ptr<Zustand> z = z_;
  const auto zeigen = [z](std::string_view was, std::chrono::seconds seit) {
    if (!z->frei.load()) return;
    const std::string dauer = " (" + std::to_string(seit.count()) + " s)";
    const std::string vorn = "läuft: ";
    // One row less a column: a line that wraps would leave its first row behind.
    const std::size_t b = breite();
    const std::size_t fest = text::Width(vorn) + text::Width(dauer) + 1;
    const std::string text = vorn + gekuerzt(was, b > fest ? b - fest : 0) + dauer;
    schreiben("\r" + text + "\033[K");
    z->gezeichnet = true;
  };
  const auto fertig = [z] {
    if (z->gezeichnet.exchange(false)) schreiben("\r\033[K");
  };
  return {zeigen, fertig};
}

void Anzeige::Ausgegeben(std::string_view text) const {
  if (!z_->ausgabe_dort || text.empty()) return;
  z_->frei = text.back() == '\n';
}

}  // namespace marlox::cli
