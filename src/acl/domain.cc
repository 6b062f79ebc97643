#include "acl/domain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veilgate::acl {

namespace {

// Kind codes of the kind map.
constexpr uint8_t kPrefix = 1;
constexpr uint8_t kSuffix = 2;
constexpr uint8_t kFQDN = 3;

// Entry texts live in 32-bit offsets: a list with more than 4 GiB of entry
// text ends there, as a list whose reading broke off would.
constexpr size_t kMaxArena = std::numeric_limits<uint32_t>::max();

size_t hashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The kind map: every entry text with the kind its last line gave it. An
// open-addressing table over one text arena, so a million entries cost tens
// of bytes each rather than a node and a string apiece.
class EntryTable {
 public:
  // Sets the kind of key (adding it if new); nullopt when the arena is full.
  std::optional<uint32_t> Set(std::string_view key, uint8_t kind) {
    if (entries_.size() * 2 >= slots_.size()) grow();
    size_t h = hashText(key);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == 0) {
        if (arena_.size() + key.size() > kMaxArena) return std::nullopt;
        entries_.push_back(
            Entry{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), kind});
        arena_.append(key);
        s = Slot{static_cast<uint32_t>(entries_.size()), tag};
        return s.index - 1;
      }
      if (s.tag == tag && Key(s.index - 1) == key) {
        entries_[s.index - 1].kind = kind;
        return s.index - 1;
      }
    }
  }

  // The kind of key, 0 when it is not in the table.
  uint8_t Find(std::string_view key) const {
    if (slots_.empty()) return 0;
    size_t h = hashText(key);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == 0) return 0;
      if (s.tag == tag && Key(s.index - 1) == key) return entries_[s.index - 1].kind;
    }
  }

  size_t Size() const { return entries_.size(); }
  std::string_view Key(uint32_t i) const {
    return std::string_view(arena_).substr(entries_[i].off, entries_[i].len);
  }
  uint8_t Kind(uint32_t i) const { return entries_[i].kind; }

  void ShrinkToFit() {
    arena_.shrink_to_fit();
    entries_.shrink_to_fit();
  }

 private:
  struct Entry {
    uint32_t off;
    uint32_t len;
    uint8_t kind;
  };
  struct Slot {
    uint32_t index = 0;  // entry index + 1; 0 = empty
    uint32_t tag = 0;    // high hash bits, to skip most key comparisons
  };

  void grow() {
    size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> slots(size);
    size_t mask = size - 1;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      size_t h = hashText(Key(e));
      size_t i = h & mask;
      while (slots[i].index != 0) i = (i + 1) & mask;
      slots[i] = Slot{e + 1, static_cast<uint32_t>(h >> 32)};
    }
    slots_ = std::move(slots);
    mask_ = mask;
  }

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// An immutable compressed trie over byte strings that answers one question:
// of the stored keys that are a prefix of a text, what is stored under the
// longest one. Built once from all keys (sorted), children of a node stored
// side by side, edge labels in one arena.
class PrefixTree {
 public:
  struct Key {
    std::string_view text;
    bool listed;  // what the lookup answers for this key
  };

  enum class Answer : int8_t { None = -1, NotListed = 0, Listed = 1 };

  PrefixTree() { nodes_.push_back(Node{}); }

  // keys may hold duplicates (same text, same answer); empty keys are not stored.
  static PrefixTree Build(std::vector<Key> keys);

  Answer Longest(std::string_view text) const {
    Answer best = Answer::None;
    const Node* node = &nodes_[0];
    size_t pos = 0;
    while (pos < text.size() && node->childCount != 0) {
      const Node* child = findChild(*node, static_cast<uint8_t>(text[pos]));
      if (child == nullptr) break;
      if (child->labelLen > text.size() - pos) break;
      if (std::memcmp(arena_.data() + child->labelOff, text.data() + pos, child->labelLen) != 0) break;
      pos += child->labelLen;
      node = child;
      if (node->value >= 0) best = static_cast<Answer>(node->value);
    }
    return best;
  }

  size_t KeyCount() const { return keyCount_; }

 private:
  struct Node {
    uint32_t labelOff = 0;
    uint32_t labelLen = 0;
    uint32_t firstChild = 0;
    uint16_t childCount = 0;
    uint8_t firstByte = 0;  // label[0], kept here so finding a child reads no label
    int8_t value = -1;      // Answer of the key ending at this node, -1 for none
  };

  const Node* findChild(const Node& node, uint8_t byte) const {
    const Node* lo = &nodes_[node.firstChild];
    const Node* hi = lo + node.childCount;
    if (node.childCount <= 8) {
      for (const Node* c = lo; c != hi; ++c)
        if (c->firstByte == byte) return c;
      return nullptr;
    }
    const Node* it = std::lower_bound(lo, hi, byte, [](const Node& n, uint8_t b) { return n.firstByte < b; });
    return (it != hi && it->firstByte == byte) ? it : nullptr;
  }

  std::vector<Node> nodes_;
  std::string arena_;
  size_t keyCount_ = 0;
};

size_t commonPrefix(std::string_view a, std::string_view b, size_t from) {
  size_t n = std::min(a.size(), b.size());
  size_t i = from;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

PrefixTree PrefixTree::Build(std::vector<Key> keys) {
  std::erase_if(keys, [](const Key& k) { return k.text.empty(); });
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.text < b.text; });
  keys.erase(
      std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.text == b.text; }),
      keys.end());

  PrefixTree tree;
  tree.keyCount_ = keys.size();
  // Breadth first with an explicit queue: a chain of keys each extending the
  // last ("a", "aa", "aaa", ...) would otherwise recurse once per key.
  struct Work {
    uint32_t node;
    size_t lo, hi;  // the keys below this node, all sharing its path
    size_t depth;   // length of the node's path
  };
  std::deque<Work> queue;
  if (!keys.empty()) queue.push_back({0, 0, keys.size(), 0});
  while (!queue.empty()) {
    Work w = queue.front();
    queue.pop_front();
    size_t i = w.lo;
    if (i < w.hi && keys[i].text.size() == w.depth) ++i;  // the node's own key sorts first
    uint32_t first = static_cast<uint32_t>(tree.nodes_.size());
    while (i < w.hi) {
      uint8_t byte = static_cast<uint8_t>(keys[i].text[w.depth]);
      size_t end = i + 1;
      while (end < w.hi && static_cast<uint8_t>(keys[end].text[w.depth]) == byte) ++end;
      // Sorted keys: what the first and last of the group share, they all share.
      size_t path = commonPrefix(keys[i].text, keys[end - 1].text, w.depth + 1);
      Node child;
      child.labelOff = static_cast<uint32_t>(tree.arena_.size());
      child.labelLen = static_cast<uint32_t>(path - w.depth);
      child.firstByte = byte;
      if (keys[i].text.size() == path) child.value = keys[i].listed ? 1 : 0;
      tree.arena_.append(keys[i].text.substr(w.depth, path - w.depth));
      tree.nodes_.push_back(child);
      queue.push_back({static_cast<uint32_t>(tree.nodes_.size() - 1), i, end, path});
      i = end;
    }
    tree.nodes_[w.node].firstChild = first;
    tree.nodes_[w.node].childCount = static_cast<uint16_t>(tree.nodes_.size() - first);
  }
  tree.nodes_.shrink_to_fit();
  tree.arena_.shrink_to_fit();
  return tree;
}

// Length of the UTF-8 sequence that lead starts (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

// Writes text reversed code point by code point (each code point's bytes
// keep their order) into out, which has room for text.size() bytes.
void reverseCodePoints(std::string_view text, char* out) {
  size_t end = text.size();
  size_t i = 0;
  while (i < text.size()) {
    size_t len = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    end -= len;
    std::memcpy(out + end, text.data() + i, len);
    i += len;
  }
}

// A name as the lookups compare it: with a trailing dot, lower-cased, and
// reversed for the suffix tree. Short ASCII names (nearly all of them) stay
// on the stack.
class LookupName {
 public:
  explicit LookupName(std::string_view name) {
    bool dot = !name.empty() && name.back() == '.';
    size_t len = name.size() + (dot ? 0 : 1);
    if (len <= sizeof small_[0] && lowerASCII(name, small_[0])) {
      if (!dot) small_[0][len - 1] = '.';
      forward_ = std::string_view(small_[0], len);
      std::reverse_copy(forward_.begin(), forward_.end(), small_[1]);
      reversed_ = std::string_view(small_[1], len);
      return;
    }
    std::string raw(name);
    if (!dot) raw.push_back('.');
    big_[0] = ToLowerUnicode(raw);
    big_[1].resize(big_[0].size());
    reverseCodePoints(big_[0], big_[1].data());
    forward_ = big_[0];
    reversed_ = big_[1];
  }

  std::string_view Forward() const { return forward_; }
  std::string_view Reversed() const { return reversed_; }

 private:
  // Lower-cases into out; false at the first byte that is not ASCII.
  static bool lowerASCII(std::string_view name, char* out) {
    for (size_t i = 0; i < name.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (c >= 0x80) return false;
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return true;
  }

  char small_[2][256];
  std::string big_[2];
  std::string_view forward_;
  std::string_view reversed_;
};

}  // namespace

struct DomainData {
  EntryTable kinds;     // routeFQDNs
  PrefixTree prefixes;  // routePrefixes
  PrefixTree suffixes;  // routeSuffixes, keyed by the reversed entry
};

namespace {

// Collects one load's lines into a new DomainData.
class DomainBuilder {
 public:
  explicit DomainBuilder(const log::Logger& logger) : logger_(logger) {}

  bool AddLine(std::string_view raw) {
    std::string line = ToLowerUnicode(raw);
    std::string_view entry = line;
    uint8_t kind = kFQDN;
    size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) {
      VG_INFO(logger_, fmt::format("{} is not a valid line, assuming FQDN", line));
    } else {
      entry = std::string_view(line).substr(0, comma);
      std::string_view kindText = std::string_view(line).substr(comma + 1);
      if (kindText == "prefix") {
        kind = kPrefix;
      } else if (kindText == "suffix") {
        kind = kSuffix;
      } else if (kindText != "fqdn") {
        VG_INFO(logger_, fmt::format("{} is not a valid line, assuming FQDN", line));
      }
    }
    std::optional<uint32_t> index = data_->kinds.Set(entry, kind);
    if (!index) return false;
    if (kind == kPrefix) prefixKeys_.push_back(*index);
    if (kind == kSuffix) suffixKeys_.push_back(*index);
    return true;
  }

  std::shared_ptr<const DomainData> Finish() {
    EntryTable& kinds = data_->kinds;
    kinds.ShrinkToFit();
    dedupe(prefixKeys_);
    dedupe(suffixKeys_);

    std::vector<PrefixTree::Key> keys;
    keys.reserve(prefixKeys_.size());
    for (uint32_t i : prefixKeys_) keys.push_back({kinds.Key(i), kinds.Kind(i) == kPrefix});
    data_->prefixes = PrefixTree::Build(std::move(keys));

    size_t total = 0;
    for (uint32_t i : suffixKeys_) total += kinds.Key(i).size();
    std::string reversed(total, '\0');
    keys.clear();
    keys.reserve(suffixKeys_.size());
    size_t at = 0;
    for (uint32_t i : suffixKeys_) {
      std::string_view text = kinds.Key(i);
      reverseCodePoints(text, reversed.data() + at);
      keys.push_back({std::string_view(reversed).substr(at, text.size()), kinds.Kind(i) == kSuffix});
      at += text.size();
    }
    data_->suffixes = PrefixTree::Build(std::move(keys));
    return std::move(data_);
  }

 private:
  static void dedupe(std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  const log::Logger& logger_;
  std::shared_ptr<DomainData> data_ = std::make_shared<DomainData>();
  std::vector<uint32_t> prefixKeys_;  // entries that some line named a prefix
  std::vector<uint32_t> suffixKeys_;  // entries that some line named a suffix
};

}  // namespace

DomainList::DomainList() : data_(std::make_shared<const DomainData>()) {}

DomainList::DomainList(log::Logger logger) : DomainList() { logger_ = std::move(logger); }

DomainList::~DomainList() { worker_.Stop(); }

Status DomainList::ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) {
  const conf::Tree settings = tree.Sub("acl.domain");
  worker_.Stop();  // a second start replaces the first one's loader
  logger_ = logger;
  {
    std::unique_lock lock(mu_);
    data_ = std::make_shared<const DomainData>();
  }
  Path = settings.Text("path");
  priority_ = static_cast<uint64_t>(settings.Int("priority"));
  RefreshInterval = settings.Duration("refresh_interval");
  if (RefreshInterval < std::chrono::nanoseconds::zero())
    return Fail("acl.domain.refresh_interval must not be negative");
  if (RefreshInterval == std::chrono::nanoseconds::zero())
    VG_INFO(logger_, "refresh_interval is 0s: the list is loaded once and never reloaded");
  LoadDomainsCSVWorker(Path, RefreshInterval);
  return Ok();
}

void DomainList::LoadDomainsCSVWorker(std::string path, std::chrono::nanoseconds interval) {
  auto first = [this, path] {
    if (Status loaded = LoadDomainsCsv(path); !loaded)
      VG_WARN(logger_, "failed to load domain list", log::err(loaded.error()));
    return true;
  };
  auto reload = [this, path] {
    if (Status loaded = LoadDomainsCsv(path); !loaded)
      VG_WARN(logger_, "failed to reload domain list", log::err(loaded.error()));
  };
  worker_.Start(first, reload, interval, ReloadWorker::Tick::FromStart);
}

void DomainList::Stop() { worker_.Stop(); }

Status DomainList::LoadDomainsCsv(std::string_view path) {
  VG_INFO(logger_, "Loading the domain from file/url");
  DomainBuilder builder(logger_);
  Status read = ReadListSource(logger_, path, "domain list is a URL, trying to fetch",
                               [&](std::string_view line) { return builder.AddLine(line); });
  if (!read) return read;
  std::shared_ptr<const DomainData> fresh = builder.Finish();
  const long long prefixes = static_cast<long long>(fresh->prefixes.KeyCount());
  const long long suffixes = static_cast<long long>(fresh->suffixes.KeyCount());
  const long long fqdns = static_cast<long long>(fresh->kinds.Size()) - prefixes - suffixes;
  {
    std::unique_lock lock(mu_);
    data_.swap(fresh);
  }
  fresh.reset();  // the previous load is freed here, not under the lock
  VG_INFO(logger_,
          fmt::format("{} loaded with {} prefix, {} suffix and {} fqdn", path, prefixes, suffixes, fqdns));
  return Ok();
}

bool DomainList::inDomainList(std::string_view name) const {
  LookupName key(name);
  std::shared_lock lock(mu_);
  const DomainData& d = *data_;
  if (d.kinds.Find(key.Forward()) == kFQDN) return true;
  // Only the longest matching key counts: its answer already says whether
  // its entry's last line still made it a prefix (or suffix).
  if (d.prefixes.Longest(key.Forward()) == PrefixTree::Answer::Listed) return true;
  return d.suffixes.Longest(key.Reversed()) == PrefixTree::Answer::Listed;
}

Status DomainList::Decide(ConnInfo& info) {
  VG_DEBUG(logger_, "deciding on domain acl", log::kv("conn", info.String()));
  if (info.Decision == kReject) {
    info.DstIP = Endpoint{net::IP::V4({0, 0, 0, 0}), 0};
  } else if (inDomainList(info.Domain)) {
    VG_DEBUG(logger_, fmt::format("domain going through proxy: {}", info.Domain));
    info.Decision = kProxyIP;
  } else {
    VG_DEBUG(logger_, fmt::format("domain not going through proxy: {}", info.Domain));
    info.Decision = kOriginIP;
  }
  VG_DEBUG(logger_, "decided on domain acl", log::kv("conn", info.String()));
  return Ok();
}

}  // namespace veilgate::acl
