// The session tree as the arrangement file fills it, and the reader of that
// file.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/assert.h"
#include "base/fs_compat.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "base/utf8.h"
#include "manager/session_manager.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
// Longest arrangement path in bytes, counted without the terminating null.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kFileMax = 4'194'304;
// One below the largest 32-bit value, so that the id after the highest accepted one, 4294967295,
// still fits and does not wrap to 0.
constexpr std::uint32_t kWindowIdMax = 4'294'967'294u;
constexpr std::size_t kClosedMax = 16;
constexpr std::size_t kClosedAtMax = 64;
// A limit in bytes with two effects: a user title that is too long is cut, while an overlong plain
// title in a closed record makes the whole record invalid. Plain titles of live windows are not
// measured.
constexpr std::size_t kTitleMax = 256;
// Applies to closed records alone; the tab array of a live window has no count limit of its own.
constexpr std::size_t kRecordTabsMax = 4096;
// Far beyond any layout a person splits into; a damaged file cannot run
// the reader out of stack.
constexpr std::size_t kNodeDepthMax = 512;

using Value = strict_json::Value;
using Kind = Value::Kind;

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

// An integer that fits 64 signed bits; anything else (a fraction, an
// exponent, a larger number) is not an integer here.
std::optional<std::int64_t> integerOf(const Value* v) {
  // Accepting a null pointer lets callers pass the result of find() directly, so an absent member
  // and one of the wrong kind both come out as no value.
  if (v == nullptr || v->kind != Kind::Number) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // compared too: "1.5" would otherwise read as 1 and "1e3" as 1. A number past 64 bits is caught
  // by ec.
  if (ec != std::errc() || ptr != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

// Like integerOf, but fractions and exponents are welcome. The whole text must be consumed and the
// result finite; "1e999" is out of range for a double and gives no value.
std::optional<double> numberOf(const Value* v) {
  if (v == nullptr || v->kind != Kind::Number) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), d);
  if (ec != std::errc() || ptr != v->text.data() + v->text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The caller picks the lowest id: live windows may carry 0, closed records and presentation seeds
// start at 1. The comparison is done in 64 bits before the cast, so a negative or oversized number
// is refused instead of being truncated into some other window's id.
std::optional<std::uint32_t> windowIdOf(const Value* v, std::int64_t low) {
  auto n = integerOf(v);
  if (!n || *n < low || *n > kWindowIdMax) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The space and the ASCII controls from tab through carriage return (9 to 13). Unicode spaces are
// not trimmed.
bool trimmable(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Builds the node and everything under it, or fails as a whole. The root of a tab has depth 0 and
// each split passes depth + 1, so a node at depth 512 is still read and one at 513 is refused. The
// depth test comes before the recursion and also bounds the later recursive walks over trees read
// here.
Result<std::unique_ptr<SurfaceNode>> parseNode(const Value& v, std::size_t depth) {
  if (depth > kNodeDepthMax || v.kind != Kind::Object) return fail(Error::InvalidJson);
  const Value* type = v.find("type");
  if (type == nullptr || type->kind != Kind::String) return fail(Error::InvalidJson);
  auto node = std::make_unique<SurfaceNode>();
  if (type->text == "leaf") {
    const Value* name = v.find("shell");
    // Three spellings of the key are accepted, tried in this order; writeJson writes only "shell".
    // The fallback is for an absent key: a "shell" that is present but not a string fails, even
    // when a later spelling would be good.
    if (name == nullptr) name = v.find("dod");
    if (name == nullptr) name = v.find("shell_name");
    if (name == nullptr || name->kind != Kind::String) return fail(Error::InvalidJson);
    node->value = SurfaceNode::Leaf{std::string(name->text)};
    return node;
  }
  if (type->text != "split") return fail(Error::InvalidJson);
  SurfaceNode::Split split;
  const Value* direction = v.find("direction");
  if (direction == nullptr || direction->kind != Kind::String) return fail(Error::InvalidJson);
  auto dir = splitDirectionFromString(direction->text);
  if (!dir) return fail(Error::InvalidJson);
  split.direction = *dir;
  auto ratio = numberOf(v.find("ratio"));
  if (!ratio) return fail(Error::InvalidJson);
  split.ratio = *ratio;
  const Value* left = v.find("left");
  const Value* right = v.find("right");
  // Both children are required. The functions that walk a tree dereference left and right without
  // a null test, so a split with one child must never be built.
  if (left == nullptr || right == nullptr) return fail(Error::InvalidJson);
  split.left = KEL_TRY(parseNode(*left, depth + 1));
  split.right = KEL_TRY(parseNode(*right, depth + 1));
  node->value = std::move(split);
  return node;
}

// One tab object of a live window (no title limit) or of a closed record.
Result<TabState> parseTab(const Value& v, SessionTree& tree, bool closed_record) {
  if (v.kind != Kind::Object) return fail(Error::InvalidJson);
  TabState tab;
  const Value* tree_value = v.find("tree");
  if (tree_value == nullptr) return fail(Error::InvalidJson);
  // A title of another kind is ignored, not an error; the tab then simply has none.
  if (const Value* title = v.find("title"); title != nullptr && title->kind == Kind::String) {
    if (closed_record && title->text.size() > kTitleMax) return fail(Error::InvalidJson);
    tab.title = std::string(title->text);
  }
  tab.user_title = userTitleFromJson(v);
  tab.tree = KEL_TRY(parseNode(*tree_value, 0));
  // Tab ids are not read from the file. They are handed out afresh in reading order, and taken
  // last, so a tab that fails to parse uses up no id.
  tab.id = tree.takeTabId();
  return tab;
}

// A parsed value as compact JSON again (numbers keep their source text).
void writeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Kind::Number: out += v.text; return;
    case Kind::String: log::writeJsonString(out, v.text); return;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.count; ++i) {
        if (i > 0) out += ',';
        writeValue(out, v.items[i]);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.count; ++i) {
        if (i > 0) out += ',';
        log::writeJsonString(out, v.members[i].name);
        out += ':';
        writeValue(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

Result<window_restore::OwnedPresentation> presentationOf(const Value& v) {
  // The record is strict on its own text (its size limit included), so it is
  // read from its bytes.
  std::string text;
  writeValue(text, v);
  return window_restore::OwnedPresentation::parse(text);
}

// The tab layout of a closed record agrees with its presentation.
Result<void> checkLayout(const WindowState& w, const window_restore::Presentation& p) {
  const std::size_t n = w.tabs.size();
  if (!p.frame || p.tabs.size() != n) return fail(Error::TabLayoutMismatch);
  // Finds the first tab whose tree contains the shell, or null when no tab does.
  auto holder = [&](std::string_view name) -> const TabState* {
    for (const TabState& t : w.tabs) {
      if (t.tree->referencesShell(name)) return &t;
    }
    return nullptr;
  };
  // Pairs presentation tabs with window tabs one to one, in whatever order. Each anchor must lie
  // in some tab, and that tab may not contain an earlier anchor; as the counts are equal, each tab
  // ends up with exactly one. With tabs {a,b} and {c}, anchors c,a pass, while a,b fail because
  // b's tab already holds a.
  for (std::size_t i = 0; i < p.tabs.size(); ++i) {
    const TabState* tab = holder(p.tabs[i].anchor);
    if (tab == nullptr) return fail(Error::TabLayoutMismatch);
    for (std::size_t j = 0; j < i; ++j) {
      if (tab->tree->referencesShell(p.tabs[j].anchor)) return fail(Error::TabLayoutMismatch);
    }
    // The focused shell has to be in the same tab as the anchor; being elsewhere in the window is
    // not enough.
    if (p.tabs[i].focusedBackingID && !tab->tree->referencesShell(*p.tabs[i].focusedBackingID)) {
      return fail(Error::TabLayoutMismatch);
    }
  }
  if (p.selectedTabBackingID && holder(*p.selectedTabBackingID) == nullptr) return fail(Error::TabLayoutMismatch);
  if (p.group) {
    if (p.group->slots.size() != n) return fail(Error::TabLayoutMismatch);
    for (const auto& slot : p.group->slots) {
      bool anchored = false;
      for (const auto& t : p.tabs) anchored = anchored || t.anchor == slot.anchor;
      if (!anchored) return fail(Error::TabLayoutMismatch);
    }
  }
  return {};
}

}  // namespace

// The tab's user title: a valid, non-empty UTF-8 string, trimmed and cut
// to 256 bytes at a character boundary.
std::optional<std::string> userTitleFromJson(const Value& tab) {
  const Value* v = tab.find("userTitle");
  // Invalid UTF-8 drops the title before any trimming or cutting, so the boundary search below
  // works on well-formed text.
  if (v == nullptr || v->kind != Kind::String || !strict_json::validUtf8(v->text)) return std::nullopt;
  std::string_view t = v->text;
  while (!t.empty() && trimmable(t.front())) t.remove_prefix(1);
  while (!t.empty() && trimmable(t.back())) t.remove_suffix(1);
  if (t.size() > kTitleMax) {
    // A plain cut at 256 could split a character: 255 ASCII bytes followed by a two-byte character
    // make 257, and the cut then falls back to 255. The cut can also leave whitespace at the new
    // end, hence the second trim.
    t = t.substr(0, utf8::cutAtOrBefore(t, kTitleMax));
    while (!t.empty() && trimmable(t.back())) t.remove_suffix(1);
  }
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void appendWindowIdForLog(std::string& ids, std::uint32_t window_id) {
  if (!ids.empty()) ids += ',';
  ids += std::to_string(window_id);
}

// Counts leaves, not distinct shells: a name that appears twice in the tree counts twice.
std::size_t countNodeLeaves(const SurfaceNode& node) {
  if (std::holds_alternative<SurfaceNode::Leaf>(node.value)) return 1;
  const auto& s = std::get<SurfaceNode::Split>(node.value);
  return countNodeLeaves(*s.left) + countNodeLeaves(*s.right);
}

// Removes at most one leaf and closes the gap by putting its sibling in the split's place.
// Removing b from split(a, split(b, c)) leaves split(a, c). A root that is itself a leaf returns
// false even if it matches, because nothing could take its place; removeLeaf handles that case by
// erasing the tab.
bool removeLeafFromNode(std::unique_ptr<SurfaceNode>& slot, std::string_view name) {
  auto* split = std::get_if<SurfaceNode::Split>(&slot->value);
  if (split == nullptr) return false;
  auto named = [&](const std::unique_ptr<SurfaceNode>& n) {
    const auto* l = std::get_if<SurfaceNode::Leaf>(&n->value);
    return l != nullptr && l->shell_name == name;
  };
  if (named(split->left) || named(split->right)) {
    // The survivor is taken out of the split before slot is overwritten, since that assignment
    // destroys the split and the named leaf with it. After it, split dangles and must not be
    // touched. If both children carry the name, the left one goes and the right one stays.
    std::unique_ptr<SurfaceNode> survivor = named(split->left) ? std::move(split->right) : std::move(split->left);
    slot = std::move(survivor);
    return true;
  }
  if (removeLeafFromNode(split->left, name)) return true;
  return removeLeafFromNode(split->right, name);
}

// Exact, case-sensitive match on the two words writeJson emits; the two have to change together or
// saved layouts stop loading.
std::optional<SplitDirection> splitDirectionFromString(std::string_view text) {
  if (text == "horizontal") return SplitDirection::horizontal;
  if (text == "vertical") return SplitDirection::vertical;
  return std::nullopt;
}

std::string_view rejectionName(ArrangementRejection rejection) {
  switch (rejection) {
    case ArrangementRejection::unreadable: return "unreadable";
    case ArrangementRejection::corrupt: return "corrupt";
    case ArrangementRejection::future_schema: return "future-schema";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is left out.
  return "corrupt";
}

// ---- nodes ----------------------------------------------------------------------------

std::unique_ptr<SurfaceNode> SurfaceNode::leaf(std::string name) {
  auto node = std::make_unique<SurfaceNode>();
  node->value = Leaf{std::move(name)};
  return node;
}

// Recurses into left children and loops along right ones, so a long chain of right-hand splits
// costs no stack.
bool SurfaceNode::referencesShell(std::string_view name) const {
  const SurfaceNode* n = this;
  for (;;) {
    if (const auto* l = std::get_if<Leaf>(&n->value)) return l->shell_name == name;
    const auto& s = std::get<Split>(n->value);
    if (s.left->referencesShell(name)) return true;
    n = s.right.get();
  }
}

// Appends the names from left to right without clearing out, so one vector can gather several
// tabs. The views point into the leaves and die with them; copy a name before removing its leaf.
void SurfaceNode::collectShellNames(std::vector<std::string_view>& out) const {
  if (const auto* l = std::get_if<Leaf>(&value)) {
    out.push_back(l->shell_name);
    return;
  }
  const auto& s = std::get<Split>(value);
  s.left->collectShellNames(out);
  s.right->collectShellNames(out);
}

void SurfaceNode::writeJson(std::string& out) const {
  if (const auto* l = std::get_if<Leaf>(&value)) {
    out += R"({"type":"leaf","shell":)";
    log::writeJsonString(out, l->shell_name);
    out += '}';
    return;
  }
  const auto& s = std::get<Split>(value);
  // Doubled braces are fmt's escape for literal ones. The ratio is written with six decimals, so
  // one third is saved as 0.333333 and reads back slightly different.
  out += fmt::format(R"({{"type":"split","direction":"{}","ratio":{:.6f},"left":)",
                     s.direction == SplitDirection::horizontal ? "horizontal" : "vertical", s.ratio);
  s.left->writeJson(out);
  out += R"(,"right":)";
  s.right->writeJson(out);
  out += '}';
}

// Hands out the address of each leaf's own name, not a copy. The references hold only as long as
// those leaves live, and the tab index in the location only until tabs are added or removed before
// it.
void SurfaceNode::appendReferences(window_restore::TabLocation location,
                                   std::vector<window_restore::Reference>& refs) {
  SurfaceNode* n = this;
  for (;;) {
    if (auto* l = std::get_if<Leaf>(&n->value)) {
      refs.push_back(window_restore::Reference{&l->shell_name, location, nullptr});
      return;
    }
    auto& s = std::get<Split>(n->value);
    s.left->appendReferences(location, refs);
    n = s.right.get();
  }
}

// ---- the tree -------------------------------------------------------------------------

SessionTree::SessionTree(std::string prefix, std::optional<std::string> root)
    : shell_prefix(std::move(prefix)), project_root(std::move(root)) {}

// Never returns 0. After 4294967295 the counter wraps to 0 and is moved on to 1 at once; the first
// test covers a counter that starts out at 0.
std::uint32_t SessionTree::takeTabId() {
  if (next_tab_id == 0) next_tab_id = 1;
  const std::uint32_t id = next_tab_id++;
  if (next_tab_id == 0) next_tab_id = 1;
  return id;
}

Result<window_restore::TabLocation> SessionTree::addTab(std::uint32_t window_id, std::string name) {
  for (auto& w : windows) {
    if (w.window_id != window_id) continue;
    TabState tab;
    // The id is taken only once the window has been found, so a call for an unknown window changes
    // nothing in the tree.
    tab.id = takeTabId();
    tab.tree = SurfaceNode::leaf(std::move(name));
    w.tabs.push_back(std::move(tab));
    ++revision;
    return window_restore::TabLocation{w.tabs.size() - 1, window_id, w.tabs.back().id};
  }
  return fail(Error::WindowNotFound);
}

std::uint32_t SessionTree::addWindow(std::optional<WindowKind> kind) {
  WindowState w;
  w.window_id = next_window_id++;
  if (next_window_id == 0) next_window_id = 1;
  w.kind = kind;
  windows.push_back(std::move(w));
  return windows.back().window_id;
}

Result<void> SessionTree::removeWindow(std::uint32_t window_id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowState& w) { return w.window_id == window_id; });
  if (it == windows.end()) return fail(Error::WindowNotFound);
  auto seed = std::find_if(presentation_seeds.begin(), presentation_seeds.end(),
                           [&](const PresentationSeed& s) { return s.window_id == window_id; });
  // The seed goes with its window: loadWindowRecords refuses a file whose seed names no live
  // window. The same loader admits at most one seed for each window, so a single erase is enough
  // for what it loaded.
  if (seed != presentation_seeds.end()) presentation_seeds.erase(seed);
  windows.erase(it);
  ++revision;
  return {};
}

// Removes the first match in tab order, one leaf per call. A leaf inside a split gives way to its
// sibling; a leaf that is the whole tab takes the tab with it, and the last tab takes the window.
// The revision moves only when something was removed.
Result<void> SessionTree::removeLeaf(std::uint32_t window_id, std::string_view name) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowState& w) { return w.window_id == window_id; });
  if (it == windows.end()) return fail(Error::WindowNotFound);
  auto& tabs = it->tabs;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (removeLeafFromNode(tabs[i].tree, name)) {
      ++revision;
      return {};
    }
    const auto* leaf = std::get_if<SurfaceNode::Leaf>(&tabs[i].tree->value);
    if (leaf != nullptr && leaf->shell_name == name) {
      tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(i));
      // This may erase the window, which leaves the iterator and the tabs reference dangling;
      // nothing after it may use them.
      pruneWindowIfEmpty(window_id);
      ++revision;
      return {};
    }
  }
  return fail(Error::ShellNotFound);
}

void SessionTree::pruneWindowIfEmpty(std::uint32_t window_id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowState& w) { return w.window_id == window_id; });
  if (it != windows.end() && it->tabs.empty()) windows.erase(it);
}

void SessionTree::evictOldRecord(std::size_t index) {
  KEL_ASSERT(index < closed_windows.size());
  closed_windows.erase(closed_windows.begin() + static_cast<std::ptrdiff_t>(index));
}

// Looks at live windows only; a shell named solely in a closed record is not found here.
bool SessionTree::referencesShell(std::string_view name) const {
  for (const auto& w : windows) {
    for (const auto& t : w.tabs) {
      if (t.tree->referencesShell(name)) return true;
    }
  }
  return false;
}

// A shell arranged in an ordinary window wins over its copies in recovered windows. With a and b
// arranged, a recovered tab split(b, c) shrinks to c and the result is 1; a recovered window
// holding just b disappears. Recovered windows that duplicate only each other are left alone.
// Every further pass has removed one leaf, so the loop ends.
std::size_t SessionTree::pruneRecoveredDuplicates() {
  std::vector<std::string> arranged;
  for (const auto& w : windows) {
    if (w.kind) continue;
    std::vector<std::string_view> names;
    for (const auto& t : w.tabs) t.tree->collectShellNames(names);
    for (auto n : names) arranged.emplace_back(n);
  }
  if (arranged.empty()) return 0;
  std::size_t removed = 0;
  // Each removal may take a tab or a window with it, so the scan starts over.
  for (bool again = true; again;) {
    again = false;
    for (std::size_t wi = 0; wi < windows.size() && !again; ++wi) {
      if (windows[wi].kind != WindowKind::recovered) continue;
      for (std::size_t ti = 0; ti < windows[wi].tabs.size() && !again; ++ti) {
        std::vector<std::string_view> names;
        windows[wi].tabs[ti].tree->collectShellNames(names);
        for (auto n : names) {
          if (std::find(arranged.begin(), arranged.end(), n) == arranged.end()) continue;
          // n views the text inside the leaf about to be destroyed, so removeLeaf gets a string of
          // its own. The other views in names may be stale too, which is why the loop breaks right
          // after a removal.
          const std::string copy(n);
          if (removeLeaf(windows[wi].window_id, copy)) {
            ++removed;
            again = true;
            break;
          }
        }
      }
    }
  }
  return removed;
}

std::vector<window_restore::Reference> SessionTree::backingReferences() {
  std::vector<window_restore::Reference> refs;
  for (auto& w : windows) {
    for (std::size_t i = 0; i < w.tabs.size(); ++i) {
      w.tabs[i].tree->appendReferences({i, w.window_id, w.tabs[i].id}, refs);
    }
  }
  for (auto& c : closed_windows) {
    for (std::size_t i = 0; i < c.window.tabs.size(); ++i) {
      c.window.tabs[i].tree->appendReferences({i, c.window.window_id, c.window.tabs[i].id}, refs);
    }
    c.presentation.appendReferences(refs);
  }
  for (auto& s : presentation_seeds) s.presentation.appendReferences(refs);
  return refs;
}

Result<SessionTree> SessionTree::parseFromJson(std::string_view text) {
  auto parsed = KEL_TRY(strict_json::parseTreeDetailed(text));
  const Value& root = parsed.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidJson);
  const Value* prefix = root.find("shellPrefix");
  if (prefix == nullptr || prefix->kind != Kind::String) return fail(Error::InvalidJson);
  std::optional<std::string> project;
  if (const Value* p = root.find("projectRoot"); p != nullptr && p->kind == Kind::String) project = std::string(p->text);
  SessionTree tree(std::string(prefix->text), std::move(project));
  const Value* windows = root.find("windows");
  if (windows == nullptr || windows->kind != Kind::Array) return fail(Error::InvalidJson);
  std::uint32_t largest = 0;
  std::size_t dropped = 0;
  std::string dropped_ids;
  for (std::size_t i = 0; i < windows->count; ++i) {
    const Value& w = windows->items[i];
    if (w.kind != Kind::Object) return fail(Error::InvalidJson);
    auto id = windowIdOf(w.find("id"), 0);
    const Value* tabs = w.find("tabs");
    if (!id || tabs == nullptr || tabs->kind != Kind::Array) return fail(Error::InvalidJson);
    // Counted before the empty-window test, so the id of a dropped window is not given out again:
    // with window 3 kept and an empty window 7 dropped, the next id is 8.
    largest = std::max(largest, *id);
    if (tabs->count == 0) {
      ++dropped;
      if (!dropped_ids.empty()) dropped_ids += ',';
      dropped_ids += std::to_string(*id);
      continue;
    }
    WindowState window;
    window.window_id = *id;
    // A missing or null kind means an ordinary window; "recovered" is the only word accepted.
    if (const Value* kind = w.find("kind"); kind != nullptr && kind->kind != Kind::Null) {
      if (kind->kind != Kind::String || kind->text != "recovered") return fail(Error::InvalidJson);
      window.kind = WindowKind::recovered;
    }
    for (std::size_t t = 0; t < tabs->count; ++t) window.tabs.push_back(KEL_TRY(parseTab(tabs->items[t], tree, false)));
    tree.windows.push_back(std::move(window));
  }
  tree.next_window_id = largest + 1;
  if (dropped > 0) {
    kLog.warn("workspace JSON contained {} window(s) with no tabs; pruned ids={} (corrupt persisted state)", dropped,
              dropped_ids);
  }
  if (const std::size_t pruned = tree.pruneRecoveredDuplicates(); pruned > 0) {
    kLog.warn("workspace JSON held {} recovered leaf/leaves duplicating an arranged backing; dropped (#319)", pruned);
  }
  return tree;
}

// Takes the root of the arrangement file, not its "tree" member, and must run after the live
// windows are in place, since ids are checked against them. A failure can leave earlier records
// already added, so the caller has to discard the tree, as readLocalArrangement does.
Result<void> SessionTree::loadWindowRecords(const Value& root) {
  if (const Value* closed = root.find("closedWindows")) {
    if (closed->kind != Kind::Array || closed->count > kClosedMax) return fail(Error::InvalidJson);
    for (std::size_t i = 0; i < closed->count; ++i) {
      const Value& r = closed->items[i];
      if (r.kind != Kind::Object) return fail(Error::InvalidJson);
      auto id = windowIdOf(r.find("id"), 1);
      if (!id) return fail(Error::InvalidJson);
      // An id may belong to one window only, live or closed, so a closed record cannot clash with
      // a live window or with another record.
      for (const auto& w : windows) {
        if (w.window_id == *id) return fail(Error::InvalidJson);
      }
      for (const auto& c : closed_windows) {
        if (c.window.window_id == *id) return fail(Error::InvalidJson);
      }
      const Value* closed_at = r.find("closedAt");
      if (closed_at == nullptr || closed_at->kind != Kind::String || closed_at->text.size() > kClosedAtMax) {
        return fail(Error::InvalidJson);
      }
      const Value* presentation = r.find("presentation");
      if (presentation == nullptr) return fail(Error::InvalidJson);
      auto owned = KEL_TRY(presentationOf(*presentation));
      const Value* tabs = r.find("tabs");
      if (tabs == nullptr || tabs->kind != Kind::Array || tabs->count == 0 || tabs->count > kRecordTabsMax) {
        return fail(Error::InvalidJson);
      }
      WindowState window;
      window.window_id = *id;
      // Passing this tree continues the tab counter the live windows used, so closed tabs do not
      // repeat their ids.
      for (std::size_t t = 0; t < tabs->count; ++t) window.tabs.push_back(KEL_TRY(parseTab(tabs->items[t], *this, true)));
      KEL_TRY_VOID(checkLayout(window, owned.parsed));
      closed_windows.push_back(ClosedWindow{std::move(window), std::string(closed_at->text), std::move(owned)});
      // Keeps new ids above closed ones as well: with live windows up to 3 and a closed record 9,
      // the next id becomes 10.
      if (*id + 1 > next_window_id) next_window_id = *id + 1;
    }
  }
  if (const Value* seeds = root.find("presentationSeeds")) {
    // Each seed needs a live window of its own, so more seeds than windows cannot be valid.
    if (seeds->kind != Kind::Array || seeds->count > windows.size()) return fail(Error::InvalidJson);
    for (std::size_t i = 0; i < seeds->count; ++i) {
      const Value& s = seeds->items[i];
      if (s.kind != Kind::Object) return fail(Error::InvalidJson);
      auto id = windowIdOf(s.find("windowId"), 1);
      if (!id) return fail(Error::InvalidJson);
      bool live = false;
      for (const auto& w : windows) live = live || w.window_id == *id;
      if (!live) return fail(Error::InvalidJson);
      for (const auto& seed : presentation_seeds) {
        if (seed.window_id == *id) return fail(Error::InvalidJson);
      }
      const Value* presentation = s.find("presentation");
      if (presentation == nullptr) return fail(Error::InvalidJson);
      presentation_seeds.push_back(PresentationSeed{KEL_TRY(presentationOf(*presentation)), *id});
    }
  }
  return {};
}

// ---- the arrangement file ------------------------------------------------------------

Result<std::string> arrangementFilePath(std::string_view home, std::string_view slug) {
  if (slug.empty()) return fail(Error::EmptyWorkspaceSlug);
  std::string path = std::string(home) + "/arrangements/" + std::string(slug) + ".json";
  if (path.size() > kPathMax) return fail(Error::NoSpaceLeft);
  return path;
}

// A missing file is a success with an empty optional, which callers must tell apart from the
// failures: unreadable, corrupt or of a newer schema. Running out of memory is passed on
// unchanged, because it says nothing about the state of the file.
Result<std::optional<LocalArrangement>> readLocalArrangement(std::string_view home, std::string_view slug) {
  const std::string path = KEL_TRY(arrangementFilePath(home, slug));
  auto unreadable = [&](Error e) -> Result<std::optional<LocalArrangement>> {
    if (e == Error::OutOfMemory) return fail(e);
    kLog.warn("local arrangement read failed path={} err={}; leaving live shells untouched", safe(path),
              errorName(e));
    return fail(Error::ArrangementUnreadable);
  };
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return std::optional<LocalArrangement>();
    return unreadable(opened.error());
  }
  auto file = std::optional<fs_compat::File>(std::in_place, *opened);
  std::string text(kFileMax, '\0');
  auto got = fs_compat::readAllFd(file->handle(), std::span<char>(text.data(), text.size()));
  // Closed before the read result is looked at, so the descriptor is released on the failure path
  // too.
  file->close();
  if (!got) return unreadable(got.error());
  text.resize(*got);

  auto corrupt = [&](Error e) -> Result<std::optional<LocalArrangement>> {
    if (e == Error::OutOfMemory) return fail(e);
    kLog.warn("local arrangement decode failed path={} err={}; leaving live shells untouched", safe(path),
              errorName(e));
    return fail(Error::ArrangementCorrupt);
  };
  auto parsed = strict_json::parseTreeDetailed(text);
  if (!parsed) return corrupt(parsed.error());
  const Value& root = parsed->root();
  if (root.kind != Kind::Object) return corrupt(Error::InvalidJson);
  auto version = integerOf(root.find("version"));
  if (!version) return corrupt(Error::InvalidJson);
  // Decided before the rest of the layout is examined, because a newer schema may be shaped
  // differently and would otherwise be reported as corrupt. Versions 1 and 2 are read; 0 and below
  // are corrupt.
  if (*version >= 3) {
    kLog.warn("local arrangement schema is newer than this build path={}; leaving live shells untouched", safe(path));
    return fail(Error::ArrangementFutureSchema);
  }
  if (*version < 1) return corrupt(Error::InvalidJson);

  const Value* tree_value = root.find("tree");
  if (tree_value == nullptr) return corrupt(Error::InvalidJson);
  std::string tree_text;
  // parseFromJson takes text, so the subtree is written out again and parsed on its own. Numbers
  // keep their source text, so ids and ratios come through unchanged.
  writeValue(tree_text, *tree_value);
  auto tree = SessionTree::parseFromJson(tree_text);
  if (!tree) return corrupt(tree.error());
  const Value* intents = root.find("closeIntents");
  if (intents == nullptr || intents->kind != Kind::Array) return corrupt(Error::InvalidJson);

  LocalArrangement arrangement{std::move(*tree), {}};
  std::size_t dropped = 0;
  std::string dropped_ids;
  for (std::size_t i = 0; i < intents->count; ++i) {
    const Value& id = intents->items[i];
    if (id.kind != Kind::String) return corrupt(Error::InvalidJson);
    // A string that is not a proper backing id is dropped and reported in one warning, while an
    // entry that is not a string at all makes the file corrupt.
    if (shell_identity::parseSplitBackingId(id.text)) {
      arrangement.close_intents.insert(std::string(id.text));
      continue;
    }
    ++dropped;
    if (!dropped_ids.empty()) dropped_ids += ',';
    dropped_ids += safe(id.text);
  }
  if (dropped > 0) {
    kLog.warn(
        "arrangement close intents dropped source={} count={} ids={}; a non-canonical backing id can never match and "
        "was never clearable (close intents name backing ids of the form s<handle>.g<generation>)",
        safe(path), dropped, dropped_ids);
  }

  // Only the shape is checked; the names are not kept in the result. Version 1 may leave the
  // member out, version 2 must have it.
  if (const Value* borrowed = root.find("borrowedShells")) {
    if (borrowed->kind != Kind::Array) return corrupt(Error::InvalidJson);
    for (std::size_t i = 0; i < borrowed->count; ++i) {
      if (borrowed->items[i].kind != Kind::String) return corrupt(Error::InvalidJson);
    }
  } else if (*version != 1) {
    return corrupt(Error::InvalidJson);
  }
  if (auto loaded = arrangement.tree.loadWindowRecords(root); !loaded) return corrupt(loaded.error());
  return std::optional<LocalArrangement>(std::move(arrangement));
}

}  // namespace kel::session_manager
