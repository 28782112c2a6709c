/*
 * Turns command-line arguments into values in variables owned by the caller. Registering a flag
 * writes its default to the target at once and keeps a record with that default as text. Parse
 * walks the arguments, finds the record by name and has set convert the text into the target, so
 * targets must outlive the last Parse. Errors pass through fail, which prints the line before the
 * usage, and Defaults builds the usage listing from the same records.
 */
#include "internal/utils/flags.h"

#include <algorithm>
#include <charconv>
#include <ostream>

#include "internal/utils/format.h"

namespace lumo {

// The default printer captures this, so the object must stay at its address while that printer is
// installed. It calls Defaults at print time, so flags registered later are listed too.
FlagSet::FlagSet(std::string programName, std::ostream& errOut)
    : program_(std::move(programName)), err_(errOut) {
  usage_ = [this] { err_ << "Usage of " << program_ << ":\n" << Defaults(); };
}

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({name, Kind::kString, target, std::move(def), std::move(usage)});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  // Defaults compares this text with "false" to decide whether the default is worth showing.
  flags_.push_back({name, Kind::kBool, target, def ? "true" : "false", std::move(usage)});
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({name, Kind::kInt, target, std::to_string(def), std::move(usage)});
}

// Registers an ordinary bool flag; Parse acts on it after its loop. The stream is kept by address
// and must still exist then.
void FlagSet::Version(std::string text, std::ostream& out) {
  Bool("version", &versionAsked_, false, "print the version and exit");
  versionText_ = std::move(text);
  versionOut_ = &out;
}

// Searches in registration order, so the first of two flags with the same name wins. The result
// points into flags_, and a later registration may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::fail(const std::string& line) {
  err_ << line << '\n';
  usage_();
  return Outcome::kError;
}

// On failure the target keeps its old value and problem receives the error line.
bool FlagSet::set(const Flag& f, const std::string& value, std::string* problem) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kBool: {
      static const char* const truths[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const falses[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : truths) {
        if (value == t) {
          *static_cast<bool*>(f.target) = true;
          return true;
        }
      }
      for (const char* t : falses) {
        if (value == t) {
          *static_cast<bool*>(f.target) = false;
          return true;
        }
      }
      *problem = "invalid boolean value " + Quote(value) + " for -" + f.name + ": parse error";
      return false;
    }
    case Kind::kInt: {
      int64_t v = 0;
      const char* b = value.data();
      const char* e = b + value.size();
      // from_chars does not accept a leading plus, so it is skipped: "+5" gives 5.
      if (b != e && *b == '+') {
        b++;
      }
      auto res = std::from_chars(b, e, v);
      // The number must fill the whole text: "12x" stops at the x, leaving res.ptr short of e.
      // Overflow shows up in res.ec.
      if (value.empty() || res.ec != std::errc() || res.ptr != e) {
        *problem = "invalid value " + Quote(value) + " for flag -" + f.name + ": parse error";
        return false;
      }
      *static_cast<int64_t*>(f.target) = v;
      return true;
    }
  }
  return false;
}

// Flags handled before an error keep their new values, while rest_ stays empty because it is
// filled after the loop.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" counts as a plain argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') {
      break;
    }
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      i++;  // "--" ends the flags
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + a);
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "-a=b=c" gives the value "b=c". With "-file=" the value is empty
    // but present, and the next argument is not consumed.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = find(name);
    // Help is checked after the lookup fails, so a program can register its own "h" or "help".
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        usage_();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    std::string problem;
    // A bool flag does not take the next argument: in "-summary false" the word false ends the
    // flags and lands in rest_.
    if (f->kind == Kind::kBool) {
      if (!hasValue) {
        value = "true";
      }
    } else if (!hasValue) {
      if (i + 1 >= args.size()) {
        return fail("flag needs an argument: -" + name);
      }
      // The next argument is taken as it is, even with a dash: "-file -tail" sets file to "-tail".
      value = args[++i];
    }
    if (!set(*f, value, &problem)) {
      return fail(problem);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Tested after the loop, so a bad flag behind -version still yields kError and no version text.
  if (versionAsked_ && versionOut_ != nullptr) {
    *versionOut_ << versionText_ << '\n' << std::flush;
    return Outcome::kHelp;
  }
  return Outcome::kOk;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) {
    sorted.push_back(&f);
  }
  // Sorts pointers, which leaves flags_ in registration order for find.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) {
      line += " string";
    } else if (f->kind == Kind::kInt) {
      line += " int";
    }
    // A one-letter flag without a type name keeps its help on the same line.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      line += "\n    \t";
    }
    std::string usage = f->usage;
    // The replacement is six characters long; stepping over it keeps its own line break from being
    // found again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    // Defaults that equal the empty value of their kind are left out of the listing.
    bool zero = (f->kind == Kind::kString && f->defText.empty()) ||
                (f->kind == Kind::kBool && f->defText == "false") ||
                (f->kind == Kind::kInt && f->defText == "0");
    if (!zero) {
      if (f->kind == Kind::kString) {
        line += " (default " + Quote(f->defText) + ")";
      } else {
        line += " (default " + f->defText + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace lumo
