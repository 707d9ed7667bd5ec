// The JSON reader behind strict JSON: an iterative parser that keeps numbers as
// text, unescapes strings, refuses duplicate member names and trailing bytes,
// and allocates the tree from one arena owned by the Tree.
#include "base/strict_json.h"

#include <cstring>
#include <new>

#include "base/out_of_memory.h"

namespace kel::strict_json {

// Appends to what `out` already holds. `text` must not view `out` itself, because an append may
// reallocate `out` while later pieces are still read from `text`.
void writeStringBody(std::string& out, std::string_view text, const StringPolicy& policy) {
  escapeString(text, policy, [&](std::string_view piece) { out.append(piece); });
}

void writeString(std::string& out, std::string_view text, const StringPolicy& policy) {
  out.push_back('"');
  writeStringBody(out, text, policy);
  out.push_back('"');
}

// Counts brackets without telling the two kinds apart, so "[}" passes here and is left to the
// Reader. With `depth_max` 2, "[[1]]" passes and "[[[" fails at the third bracket; with 0 no
// container passes at all.
bool bounded(std::string_view text, std::size_t depth_max) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        // The byte after a backslash is skipped whatever it is, so an escaped quote does not end
        // the string and brackets after it are not counted.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > depth_max) return false;
    } else if (c == ']' || c == '}') {
      // Checked before the decrement, since `depth` is unsigned and would wrap to a huge value.
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0 && !in_string;
}

bool validUtf8(std::string_view text) { return utf8::isValid(text); }

namespace {

// Good for one run over one text: the position and the pending stacks are not reset, and a failed
// run leaves them as they stood.
class Reader {
 public:
  Reader(std::string_view text, std::pmr::memory_resource& arena) : s_(text), arena_(arena) {}

  bool run(Value& root);
  bool duplicate = false;  // the fault was a member given twice

 private:
  struct Frame {
    bool object;
    // An index rather than a pointer, because the vectors reallocate as children are added.
    std::size_t first;  // index into items_ or members_ where this container's children start
    std::string_view name_in_parent;
  };

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Matches a prefix only. In "trueish" it takes "true", and the caller then refuses the "i" as
  // neither a separator, a closer nor the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool number(Value& v);
  bool string(std::string_view& out);
  bool scalar(Value& v);
  bool close(Frame f, Value& v);
  // A member name and its colon, after skipping whitespace.
  bool memberName(std::string_view& name) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '"' || !string(name)) return false;
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  // Raw arena storage, for which no destructor runs; that suffices for the character, Value and
  // Member types stored here, which own nothing. Zero elements give null, so an empty container
  // has a null pointer and a count of 0.
  template <class T>
  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    return static_cast<T*>(arena_.allocate(n * sizeof(T), alignof(T)));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::pmr::memory_resource& arena_;
  std::vector<Frame> stack_;
  std::vector<Value> items_;     // pending elements of open arrays
  std::vector<Member> members_;  // pending members of open objects
};

bool Reader::number(Value& v) {
  std::size_t start = i_;
  auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  if (!digit()) return false;
  // A leading zero stands alone: for "01" the number is "0", and the "1" left behind makes the
  // caller refuse the text.
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (digit()) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!digit()) return false;
    while (digit()) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit()) return false;
    while (digit()) ++i_;
  }
  v.kind = Value::Kind::Number;
  // The text is kept as a view of the source with no range check; whether it fits an integer is
  // decided later by integerFrom().
  v.text = s_.substr(start, i_ - start);
  return true;
}

bool Reader::string(std::string_view& out) {
  // At the opening quote. First find the end; copy only when escapes occur.
  ++i_;
  std::size_t start = i_;
  bool escapes = false;
  std::size_t j = i_;
  for (;;) {
    if (j >= s_.size()) return false;
    // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
    // signed. They pass unchecked here; parse() has run validUtf8() before.
    unsigned char c = static_cast<unsigned char>(s_[j]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      escapes = true;
      // Steps over the escaped byte too, so \" does not end the string. A backslash as the last
      // byte takes `j` past the end, which the size check above catches.
      j += 2;
      continue;
    }
    ++j;
  }
  if (!escapes) {
    // This view points into the source text, so the text must outlive a Tree whose strings or
    // names came this way.
    out = s_.substr(start, j - start);
    i_ = j + 1;
    return true;
  }
  // Unescaped text is never longer than the escaped one.
  char* buf = allocate<char>(j - start);
  std::size_t n = 0;
  auto put = [&](std::uint32_t cp) { n += utf8::encode(cp, buf + n); };
  auto hex4 = [&](std::size_t at, std::uint32_t& cp) {
    // `j` is the closing quote, so the four digits must lie wholly inside the string.
    if (at + 4 > j) return false;
    cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = hex::digitValue(s_[at + k]);
      if (d < 0) return false;
      cp = cp << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::size_t k = start;
  while (k < j) {
    char c = s_[k];
    if (c != '\\') {
      buf[n++] = c;
      ++k;
      continue;
    }
    // Within bounds: the first pass moved over escapes in pairs and stopped at an unescaped quote,
    // so a backslash before `j` has a byte after it that is also before `j`.
    char e = s_[k + 1];
    k += 2;
    switch (e) {
      case '"': buf[n++] = '"'; break;
      case '\\': buf[n++] = '\\'; break;
      case '/': buf[n++] = '/'; break;
      case 'b': buf[n++] = '\b'; break;
      case 'f': buf[n++] = '\f'; break;
      case 'n': buf[n++] = '\n'; break;
      case 'r': buf[n++] = '\r'; break;
      case 't': buf[n++] = '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(k, cp)) return false;
        k += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo;
          if (k + 6 > j || s_[k] != '\\' || s_[k + 1] != 'u' || !hex4(k + 2, lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          k += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        put(cp);
        break;
      }
      default:
        return false;
    }
  }
  out = std::string_view(buf, n);
  i_ = j + 1;
  return true;
}

bool Reader::scalar(Value& v) {
  if (i_ >= s_.size()) return false;
  char c = s_[i_];
  if (c == '"') {
    v.kind = Value::Kind::String;
    return string(v.text);
  }
  if (c == '-' || (c >= '0' && c <= '9')) return number(v);
  if (literal("true")) {
    v.kind = Value::Kind::Bool;
    v.boolean = true;
    return true;
  }
  if (literal("false")) {
    v.kind = Value::Kind::Bool;
    // `boolean` stays at its default of false, so `v` must arrive freshly made.
    return true;
  }
  if (literal("null")) {
    v.kind = Value::Kind::Null;
    return true;
  }
  return false;
}

// Moves a container's children from the shared pending stack into the arena. Inner containers
// close first, so everything from `f.first` on belongs to this one. In [1,[2,3]] the inner array
// has `first` 1: 2 and 3 are copied out, the stack shrinks to just 1, and run() then pushes the
// finished array after it.
bool Reader::close(Frame f, Value& v) {
  if (f.object) {
    std::size_t n = members_.size() - f.first;
    Member* m = allocate<Member>(n);
    std::copy(members_.begin() + static_cast<std::ptrdiff_t>(f.first), members_.end(), m);
    members_.resize(f.first);
    std::sort(m, m + n, [](const Member& a, const Member& b) { return a.name < b.name; });
    for (std::size_t k = 1; k < n; ++k) {
      if (m[k - 1].name == m[k].name) {
        duplicate = true;
        return false;
      }
    }
    v.kind = Value::Kind::Object;
    v.members = m;
    v.count = n;
  } else {
    std::size_t n = items_.size() - f.first;
    Value* a = allocate<Value>(n);
    std::copy(items_.begin() + static_cast<std::ptrdiff_t>(f.first), items_.end(), a);
    items_.resize(f.first);
    v.kind = Value::Kind::Array;
    v.items = a;
    v.count = n;
  }
  return true;
}

bool Reader::run(Value& root) {
  // The loop alternates between "expect a value" and "after a value". A finished
  // value is handed to the innermost open container, or becomes the root. Each
  // frame remembers the member name under which its container sits in its parent.
  std::string_view pending_name;
  for (;;) {
    skipSpace();
    if (i_ >= s_.size()) return false;
    Value v;
    char c = s_[i_];
    if (c == '[' || c == '{') {
      bool object = c == '{';
      ++i_;
      stack_.push_back(Frame{object, object ? members_.size() : items_.size(), pending_name});
      skipSpace();
      // An immediate closer is accepted only here. After a comma a value or a member name must
      // follow, so "[1,]" and "{"a":1,}" are refused.
      if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
        ++i_;
        Frame top = stack_.back();
        stack_.pop_back();
        if (!close(top, v)) return false;
        pending_name = top.name_in_parent;
      } else {
        // The first name is read now, so that the next turn of the loop finds a plain value; later
        // names are read after their comma.
        if (object && !memberName(pending_name)) return false;
        continue;
      }
    } else if (!scalar(v)) {
      return false;
    }
    // A value is finished: deliver it, closing the containers that end here.
    for (;;) {
      if (stack_.empty()) {
        root = v;
        skipSpace();
        return i_ == s_.size();
      }
      Frame& top = stack_.back();
      if (top.object) {
        members_.push_back(Member{pending_name, v});
      } else {
        items_.push_back(v);
      }
      skipSpace();
      if (i_ >= s_.size()) return false;
      char d = s_[i_];
      if (d == ',') {
        ++i_;
        if (top.object && !memberName(pending_name)) return false;
        break;
      }
      if (d != (top.object ? '}' : ']')) return false;
      ++i_;
      // Copied before the pop, which ends the life of what `top` refers to.
      Frame f = top;
      stack_.pop_back();
      v = Value{};
      if (!close(f, v)) return false;
      // Reading the children overwrote the name. In {"a":{"b":1}} it is "b" when the inner object
      // closes, and "a" must be back before that object is delivered to the outer one.
      pending_name = f.name_in_parent;
    }
  }
}

}  // namespace

Result<Tree> parseTreeNamed(std::string_view text) {
  return out_of_memory::attempt([&]() -> Result<Tree> {
    Tree tree;
    Reader reader(text, *tree.arena_);
    if (!reader.run(tree.root_)) return fail(reader.duplicate ? Error::DuplicateField : Error::InvalidDocument);
    // Moving the tree moves only the pointer to the arena, so the pointers inside the root stay
    // valid.
    return tree;
  });
}

// Parses first and scans again only on InvalidDocument, to tell the two causes apart: "[1," leaves
// depth 1 and is UnexpectedEndOfInput, while "[1,]" returns to 0 and is SyntaxError. A duplicate
// is found when its object closes, so an object with a repeated name that never closes counts as
// ended early.
Result<Tree> parseTreeDetailed(std::string_view text) {
  auto tree = parseTreeNamed(text);
  if (tree || tree.error() != Error::InvalidDocument) return tree;
  // Text that stops inside a value (or holds none) ended early; anything
  // else is malformed where it stands.
  std::size_t depth = 0;
  bool in_string = false, escaped = false, any = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    any = true;
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  if (!any || in_string || depth > 0) return fail(Error::UnexpectedEndOfInput);
  return fail(Error::SyntaxError);
}

Result<Tree> parseTree(std::string_view text) {
  return out_of_memory::attempt([&]() -> Result<Tree> {
    Tree tree;
    Reader reader(text, *tree.arena_);
    // The Reader's `duplicate` flag is left unread, so a repeated name is InvalidDocument like
    // every other syntax fault.
    if (!reader.run(tree.root_)) return fail(Error::InvalidDocument);
    return tree;
  });
}

}  // namespace kel::strict_json
