// Writes the built-in pages as the program serves them (placeholders filled
// in) into a folder, for the floor of the start-up benchmark to load from disk.
//
//   shipped_pages <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "generated.h"
#include "platform/engine/assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shipped_pages <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  for (const auto& asset : lumora::generated::ASSETS.entries) {
    const auto bytes = lumora::platform::decompress(asset);
    if (!bytes) {
      std::fprintf(stderr, "shipped_pages: cannot decompress %.*s\n", int(asset.path.size()), asset.path.data());
      return 1;
    }
    const auto path = folder / asset.path.substr(1);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << *bytes;
  }
  return 0;
}
