// Command-line flags in the single-dash form of the three programs:
// "-name value", "-name=value", "--name" alike; bool flags alone or "-name=true|false";
// "-h" / "-help" ask for the usage; parsing stops at the first non-flag argument or "--".
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace lumo {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // errOut receives error lines and, by default, the usage.
  FlagSet(std::string programName, std::ostream& errOut);

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);

  // Adds -version: when given, Parse prints text and a line break on out and returns kHelp.
  void Version(std::string text, std::ostream& out);

  // Replaces the default usage printer ("Usage of <program>:" followed by the defaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses args (without the program name). kHelp: usage or version printed, the caller exits 0.
  // kError: an error line and the usage were printed on errOut, the caller exits 2.
  Outcome Parse(const std::vector<std::string>& args);

  // The flags in name order: "  -name type\n    \thelp (default \"x\")\n" per flag.
  std::string Defaults() const;

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string defText;
    std::string usage;
  };
  const Flag* find(const std::string& name) const;
  Outcome fail(const std::string& line);
  bool set(const Flag& f, const std::string& value, std::string* problem);

  std::string program_;
  std::ostream& err_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  bool versionAsked_ = false;
  std::string versionText_;
  std::ostream* versionOut_ = nullptr;
};

}  // namespace lumo
