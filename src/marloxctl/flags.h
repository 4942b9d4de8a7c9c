// The option parser of the control-plane subcommands. Its messages, stop
// rules and usage layout are part of the tool's contract with operators and
// their scripts, so it is hand-written and small.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace marlox::cli {

using Args = std::vector<std::string>;

/// Why an integer did not parse.
enum class IntError { kParse, kRange };

/// Signed 64-bit integer with an optional sign, the prefixes 0x, 0o, 0b or a
/// leading 0 (octal), and "_" between digits.
std::expected<std::int64_t, IntError> ParseInt(std::string_view s);

/// The line that refuses a word no command reads ("%q wird nicht verstanden.
/// Es wurde nichts verändert."), without its line end. An ignored word could
/// turn a `--dry-run` into the real thing, so nothing is done after it.
std::string Unverstanden(std::string_view wort);

/// Writes that line for `wort` to standard error; returns 2.
int UnverstandenFehler(std::string_view wort);

/// A named set of text and integer options.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  /// Declares an option; `target` receives the default now and the value on parse.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Int(std::string name, std::int64_t* target, std::int64_t def, std::string help);
  /// A switch: "-name" alone sets it; a value only after "=" ("-name=false"),
  /// never from the next argument.
  void Bool(std::string name, bool* target, bool def, std::string help);

  /// kUnread: parsing stopped and arguments remain (a word, a lone "-", or
  /// what follows a "--"); nothing reads them.
  enum class Outcome { kOk, kHelp, kFail, kUnread };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string message;  ///< the failure or refusal message, without "\n"
  };
  /// Parses without ending the process.
  Parsed TryParse(const Args& args);

  /// Parses; help writes the usage and ends with 0, a failure writes its
  /// message and the usage and ends with 2, arguments left unread end with
  /// the refusal of the first of them and 2.
  void Parse(const Args& args);

  /// "Usage of <name>:" and every option in byte order of names.
  std::string Usage() const;

  /// The arguments after the point where parsing stopped (kUnread only).
  const Args& Rest() const { return rest_; }

 private:
  struct Option {
    std::string name;
    std::string help;
    enum class Kind { kText, kInt, kBool } kind = Kind::kText;
    std::string* text = nullptr;
    std::int64_t* number = nullptr;
    bool* flag = nullptr;
    std::string def_text;
    std::int64_t def_number = 0;
    bool def_flag = false;
  };
  Option* find(std::string_view name);

  std::string name_;
  std::vector<Option> options_;
  Args rest_;
};

}  // namespace marlox::cli
