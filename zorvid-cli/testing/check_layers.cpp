// check_layers.cpp: the layering test. `check_layers [--loops] ROW...`: each ROW is one row of the table the build writes
// ("name=path=uses=test_uses": the files under `path` may include the headers of the layers in
// `uses`, transitively, and their tests also those of `test_uses`). It reads every .h and .cpp
// file under each row's path and fails, naming the file and line, when an include reaches a
// layer its row may not use, and with --loops also when modules (a header, its .cpp and its
// tests) include each other in a loop. Includes of files outside every row's folder (system
// and library headers, helpers beside a test) are not judged.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
  std::string name;
  fs::path path;  // a folder or one file; empty for a layer that only gathers others
  std::vector<std::string> uses;
  std::vector<std::string> test_uses;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == sep) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

std::vector<std::string> names(const std::string& text) {
  std::vector<std::string> out;
  for (auto& n : split(text, ',')) {
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

bool is_source(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".cpp"; }

// The module a file belongs to: its folder and its name without the extension and "_test".
std::string module_of(const fs::path& file) {
  std::string stem = file.stem().string();
  const std::string suffix = "_test";
  if (stem.size() > suffix.size() && stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  return (file.parent_path() / stem).string();
}

// Quoted includes of `file` with their line numbers.
std::vector<std::pair<int, std::string>> quoted_includes(const fs::path& file) {
  std::vector<std::pair<int, std::string>> out;
  std::ifstream in(file);
  std::string line;
  int number = 0;
  const std::string prefix = "#include \"";
  while (std::getline(in, line)) {
    ++number;
    if (!line.starts_with(prefix)) continue;
    const auto end = line.find('"', prefix.size());
    if (end != std::string::npos) out.emplace_back(number, line.substr(prefix.size(), end - prefix.size()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Layer> layers;
  bool check_loops = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--loops") {
      check_loops = true;
      continue;
    }
    const auto fields = split(argv[i], '=');
    if (fields.size() != 4) {
      std::fprintf(stderr, "check_layers: bad row %s\n", argv[i]);
      return 2;
    }
    layers[fields[0]] = Layer{fields[0], fields[1], names(fields[2]), names(fields[3])};
  }

  // The layers a row may use: itself and the closure of its uses (and test uses for tests).
  auto allowed = [&](const Layer& layer, bool test) {
    std::set<std::string> seen{layer.name};
    std::vector<std::string> todo = layer.uses;
    if (test) todo.insert(todo.end(), layer.test_uses.begin(), layer.test_uses.end());
    while (!todo.empty()) {
      const std::string name = todo.back();
      todo.pop_back();
      if (!seen.insert(name).second) continue;
      const auto it = layers.find(name);
      if (it == layers.end()) continue;
      todo.insert(todo.end(), it->second.uses.begin(), it->second.uses.end());
    }
    return seen;
  };

  // Which layer an include names: the row whose folder has that name and holds the file.
  auto layer_of_include = [&](const std::string& include) -> const Layer* {
    const auto slash = include.find('/');
    if (slash == std::string::npos) return nullptr;
    const std::string folder = include.substr(0, slash);
    const std::string rest = include.substr(slash + 1);
    for (const auto& [name, layer] : layers) {
      if (layer.path.empty() || layer.path.filename() != folder) continue;
      std::error_code ec;
      if (fs::is_regular_file(layer.path / rest, ec)) return &layer;
    }
    return nullptr;
  };

  int faults = 0;
  std::map<std::string, std::set<std::string>> module_edges;
  std::size_t files_read = 0;
  for (const auto& [name, layer] : layers) {
    if (layer.path.empty()) continue;
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_regular_file(layer.path, ec)) {
      files.push_back(layer.path);
    } else {
      for (auto it = fs::recursive_directory_iterator(layer.path, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && is_source(it->path())) files.push_back(it->path());
      }
    }
    if (ec) {
      std::fprintf(stderr, "check_layers: cannot read %s: %s\n", layer.path.c_str(),
                   ec.message().c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      ++files_read;
      const bool test = file.stem().string().ends_with("_test");
      const auto may_use = allowed(layer, test);
      for (const auto& [line, include] : quoted_includes(file)) {
        const Layer* target = layer_of_include(include);
        if (target == nullptr) continue;
        if (!may_use.contains(target->name)) {
          std::printf("%s:%d: includes \"%s\" of layer %s, which layer %s may not use\n",
                      file.c_str(), line, include.c_str(), target->name.c_str(), name.c_str());
          ++faults;
        }
        if (!test) {
          const std::string from = module_of(file);
          const std::string to = module_of(target->path / include.substr(include.find('/') + 1));
          if (from != to) module_edges[from].insert(to);
        }
      }
    }
  }

  // Include loops between modules: a depth-first search that reports each back edge's circle.
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    for (const auto& next : module_edges[m]) {
      if (state[next] == 1) {
        std::printf("include loop:");
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) {
          std::printf(" %s ->", it->c_str());
        }
        std::printf(" %s\n", next.c_str());
        ++faults;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[m] = 2;
  };
  std::vector<std::string> modules;
  for (const auto& [m, edges] : module_edges) modules.push_back(m);
  for (const auto& m : modules) {
    if (check_loops && state[m] == 0) visit(m);
  }

  if (files_read == 0) {
    std::printf("check_layers: no source files found\n");
    return 1;
  }
  std::printf("check_layers: %zu files, %d faults\n", files_read, faults);
  return faults == 0 ? 0 : 1;
}
