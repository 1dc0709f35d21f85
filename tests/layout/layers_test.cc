// The tree's layers: each module includes only modules of the layers below
// its own, as the engineer's map (docs/engineering.md) draws them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chorusdeck {
namespace {

// Top to bottom. "main" stands for the files at the top of src/.
const std::vector<std::vector<std::string_view>> kLayers = {
    {"main", "login", "practice"},
    {"startup", "dock"},
    {"overlay", "history"},
    {"chat"},
    {"card", "api"},
    {"deck", "instance"},
    {"settings"},
    {"auth"},
    {"http", "credentials", "place"},
    {"jsonfile", "console"},
    {"times", "backoff", "ascii"},
    {"os"},
};

TEST(Layers, EveryModuleIncludesOnlyTheLayersBelowIt) {
  std::map<std::string, size_t, std::less<>> layerOf;
  for (size_t i = 0; i < kLayers.size(); ++i) {
    for (std::string_view module : kLayers[i]) layerOf.emplace(module, i);
  }
  // CHORUSDECK_TEST_DATA is tests/data of the source tree.
  const std::filesystem::path sources =
      std::filesystem::path(CHORUSDECK_TEST_DATA).parent_path().parent_path() /
      "src";
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(sources)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".cc" && extension != ".cpp" && extension != ".h") {
      continue;
    }
    ++files;
    const std::filesystem::path relative =
        entry.path().lexically_relative(sources);
    const std::string module =
        std::distance(relative.begin(), relative.end()) > 1
            ? relative.begin()->string()
            : "main";
    SCOPED_TRACE(relative.string());
    const auto own = layerOf.find(module);
    ASSERT_NE(own, layerOf.end()) << "a module the layers do not name";
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in),
                           std::istreambuf_iterator<char>()};
    constexpr std::string_view kInclude = "#include \"";
    for (size_t at = text.find(kInclude); at != std::string::npos;
         at = text.find(kInclude, at + 1)) {
      const size_t start = at + kInclude.size();
      const size_t slash = text.find('/', start);
      const size_t quote = text.find('"', start);
      if (slash == std::string::npos || quote == std::string::npos ||
          quote < slash) {
        continue;  // error.h, or a file of the same folder
      }
      const std::string included = text.substr(start, slash - start);
      if (included == module) continue;
      const auto layer = layerOf.find(included);
      ASSERT_NE(layer, layerOf.end())
          << included << ": a module the layers do not name";
      EXPECT_GT(layer->second, own->second)
          << module << " includes " << included
          << ", of a layer above or beside";
    }
  }
  EXPECT_GT(files, 100u);  // the tree was found
}

}  // namespace
}  // namespace chorusdeck
