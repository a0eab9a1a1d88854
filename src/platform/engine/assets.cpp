/*
 * Serves the built-in page table. lookup binary-searches the sorted entries, falling back to
 * index.html. decompress expands an entry's Brotli stream into a buffer of its recorded size.
 * policy_with_hashes appends the script hashes to a policy's script-src directives.
 */
#include "platform/engine/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace lumora::platform {

namespace {

const Asset* find(const AssetTable& table, std::string_view path) {
  // lower_bound relies on the entries being in path order; the equality test rejects the next
  // larger path.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

const Asset* lookup(const AssetTable& table, std::string_view path) {
  std::string wanted(path);
  if (wanted.empty() || wanted == "/") return find(table, "/index.html");
  if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');
  if (const Asset* a = find(table, wanted)) return a;
  if (const Asset* a = find(table, wanted + ".html")) return a;
  if (const Asset* a = find(table, wanted + "/index.html")) return a;
  return find(table, "/index.html");
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  // The buffer is exactly the recorded size, so a stream that decodes to more fails, and one that
  // decodes to less is caught by the size comparison.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::unexpected("corrupt built-in file " + std::string(asset.path));
  return out;
}

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  std::string_view rest = policy;
  bool first = true;
  while (!rest.empty()) {
    // Directives are split only on "; ", so "a;b" stays one directive. Example: "default-src
    // 'self'; script-src 'self'" gets the hashes appended after the second 'self'.
    auto end = rest.find("; ");
    std::string_view directive = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (!first) out += "; ";
    first = false;
    out += directive;
    if (directive.starts_with("script-src"))
      for (auto h : hashes) {
        out += ' ';
        out += h;
      }
  }
  return out;
}

bool is_html(const Asset& asset) { return asset.path.ends_with(".html"); }

}  // namespace lumora::platform
