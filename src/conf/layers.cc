// Building the configuration tree from its three layers: the embedded
// default document, the optional --config file, then VEILGATE_ environment
// variables, each merged over the ones before.
#include "conf/layers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "net/error_text.h"

namespace veilgate::conf {
namespace {

constexpr std::string_view kEnvPrefix = "VEILGATE_";

// Reads in chunks until read() returns 0, so the size need not be known beforehand and an empty
// file gives an empty string.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, net::ErrnoText(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may overwrite it before the message is built.
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, net::ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sets value at a dotted key path, creating maps on the way; a non-map met on
// the way is replaced by a map, so the later of two clashing entries wins.
void setPath(Node& root, std::string_view path, Node value) {
  Node* cur = &root;
  for (;;) {
    size_t dot = path.find('.');
    std::string name(path.substr(0, dot));
    if (!cur->IsMap()) *cur = Node::OfMap();
    if (dot == std::string_view::npos) {
      cur->map.insert_or_assign(std::move(name), std::move(value));
      return;
    }
    // operator[] adds a missing key as a Null node, which the IsMap test of the next turn makes a
    // map. For "a.b" the first turn enters "a" and the second stores the value under "b".
    cur = &cur->map[name];
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// Works on the text alone and never looks at the file system, so "link/../x" becomes "x" even
// where link is a symbolic link. "/a/../../b" gives "/b", as ".." at the root is dropped, while
// "a/../../b" gives "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;  // dotdot: where ".." elements can no longer be backed over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test above can read path[r + 1] because a "." ending the path was already taken by the
      // branch before it.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its separator: "a/b" shrinks to "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the barrier past the ".." just written, so that a following ".." adds another
        // instead of erasing this one.
        dotdot = out.size();
      }
    } else {
      // Separators are written only in front of an element, which drops trailing slashes and keeps
      // the root's own slash from being doubled.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// VEILGATE_HTTP__BIND_ADDR becomes "http.bind_addr". The bare prefix also gives "", so
// EnvironmentLayer skips it like a foreign name.
std::string EnvironmentKeyPath(std::string_view name) {
  if (!name.starts_with(kEnvPrefix)) return "";
  name.remove_prefix(kEnvPrefix.size());
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // "__" separates levels, read left to right without overlap: A___B is a._b.
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      out += '.';
      ++i;
      continue;
    }
    char c = name[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Node EnvironmentLayer(char** envp) {
  Node layer = Node::OfMap();
  if (envp == nullptr) return layer;
  for (char** e = envp; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kEnvPrefix)) continue;
    // Splits at the first '=', leaving later ones in the value.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string path = EnvironmentKeyPath(entry.substr(0, eq));
    if (path.empty()) continue;
    // Values stay text here and are converted when the Tree is read. An empty value is stored too,
    // and so still overrides the lower layers.
    setPath(layer, path, Node::OfText(std::string(entry.substr(eq + 1))));
  }
  return layer;
}

void MergeLayer(Node& tree, Node layer) {
  if (!tree.IsMap() || !layer.IsMap()) {
    tree = std::move(layer);
    return;
  }
  for (auto& [key, value] : layer.map) {
    auto it = tree.map.find(key);
    if (it == tree.map.end()) {
      tree.map.emplace(key, std::move(value));
    } else if (it->second.IsMap() && value.IsMap()) {
      MergeLayer(it->second, std::move(value));
    } else {
      // Lists are replaced whole, not appended to, and a null in the layer replaces even a whole
      // map.
      it->second = std::move(value);
    }
  }
}

Result<Tree> BuildTreeFromDocument(const std::string* fileDocument, std::string_view fileName, char** envp) {
  auto root = ParseYAMLLayer(DefaultDocument());
  if (!root) return Wrap("default configuration", std::move(root.error()));

  if (fileDocument != nullptr) {
    auto file = ParseYAMLLayer(*fileDocument);
    if (!file) return Wrap(fmt::format("parse {}", fileName), std::move(file.error()));
    MergeLayer(*root, std::move(*file));
  }

  // Merged last, so that the environment wins over both documents.
  MergeLayer(*root, EnvironmentLayer(envp));
  return Tree(std::make_shared<const Node>(std::move(*root)));
}

Result<Tree> BuildTree(std::string_view configPath, char** envp) {
  // Must come before CleanPath, which would turn the empty path into "." and make the read below
  // fail on a directory.
  if (configPath.empty()) return BuildTreeFromDocument(nullptr, "", envp);
  std::string path = CleanPath(configPath);
  auto document = readWholeFile(path);
  if (!document) return Wrap("error loading config file", std::move(document.error()));
  auto tree = BuildTreeFromDocument(&*document, path, envp);
  if (!tree) return Wrap("error loading config file", std::move(tree.error()));
  return tree;
}

}  // namespace veilgate::conf
