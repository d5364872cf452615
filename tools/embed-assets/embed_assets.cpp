// Build-time tool: compresses every file of a page folder with brotli and writes an
// assembly file that includes the compressed bytes plus the C++ table that names them.
//   embed-assets <page dir> <out dir> <symbol prefix>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Leaving an equal file alone keeps its modification time, so a build that goes by timestamps does
// not rebuild what depends on it.
static void write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_file(p) == text) return;
  std::ofstream(p, std::ios::binary) << text;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed-assets <page dir> <out dir> <prefix>\n";
    return 2;
  }
  const fs::path dir = argv[1], out = argv[2];
  const std::string prefix = argv[3];
  // Checked before anything is written, so a wrong page folder leaves no output behind.
  if (!fs::is_regular_file(dir / "index.html")) {
    std::cerr << "embed-assets: " << dir << " has no index.html\n";
    return 1;
  }
  fs::create_directories(out / "br");
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir));
  }
  // Directory order is unspecified. Sorting fixes each file's index, which names both its .br file
  // and its symbol, so an unchanged page gives the same output each run.
  std::sort(files.begin(), files.end());

  // Compressing at the highest quality takes seconds for the whole page, on the build's
  // critical path: the files are compressed side by side; the output is the same.
  std::vector<std::string> raw(files.size()), packed(files.size());
  // The largest first, so no large file is left to one thread at the end.
  std::vector<std::size_t> order(files.size());
  // Read once up front, so the sort does not ask the file system on each comparison.
  std::vector<std::uintmax_t> sizes(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    sizes[i] = fs::file_size(dir / files[i]);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic counter hands each position to exactly one worker. No lock is needed for the
    // results, as a worker writes only raw[i] and packed[i] and neither vector is resized.
    for (std::size_t k = next++; k < order.size(); k = next++) {
      const std::size_t i = order[k];
      raw[i] = read_file(dir / files[i]);
      const std::string& data = raw[i];
      std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
      // Brotli returns 0 when the bound does not fit in size_t.
      if (cap == 0) cap = data.size() + 1024;
      std::string comp(cap, '\0');
      // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
      // resize below relies on.
      size_t n = comp.size();
      if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                 data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                                 reinterpret_cast<uint8_t*>(comp.data()))) {
        std::cerr << "embed-assets: compression failed for " << files[i] << "\n";
        failed = true;
        // Ends this worker only; the others go on, and main looks at the flag once they have all
        // joined.
        return;
      }
      comp.resize(n);
      packed[i] = std::move(comp);
    }
  };
  {
    // The jthreads join when this block closes, so the results are complete before they are read
    // below.
    std::vector<std::jthread> pool;
    // The core count may be reported as 0, hence the lower bound. The main thread works too: 8
    // cores start 7 threads.
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work);
    work();
  }
  if (failed) return 1;

  std::ostringstream s, c;
  s << "  .section .rodata\n";
  // C linkage keeps the names unmangled, so they match the labels in the assembly file.
  c << "#include \"desktop/context.hpp\"\n#include <cstdint>\n\nextern \"C\" {\n";
  std::ostringstream table;
  std::size_t total = 0, raw_total = 0;
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: the .S changes whenever a file does
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& data = raw[i];
    const std::string& comp = packed[i];
    total += comp.size();
    // The .S text holds only the paths of the .br files, so without this hash a changed page could
    // leave it identical and the old bytes would stay in the object file.
    for (unsigned char ch : comp) hash = (hash ^ ch) * 1099511628211ull;
    raw_total += data.size();
    const fs::path br = out / "br" / (std::to_string(i) + ".br");
    write_if_changed(br, comp);
    const std::string sym = prefix + "_asset_" + std::to_string(i);
    // The end label directly after the bytes lets the table compute the size as the difference of
    // two addresses.
    s << "  .global " << sym << "\n  .balign 16\n"
      << sym << ":\n  .incbin \"" << br.string() << "\"\n  .global " << sym << "_end\n"
      << sym << "_end:\n";
    c << "extern const std::uint8_t " << sym << "[];\nextern const std::uint8_t " << sym
      << "_end[];\n";
    // A file at css/app.css is listed as /css/app.css, with forward slashes on any platform.
    std::string key = "/" + files[i].generic_string();
    table << "    {\"" << key << "\", \"\", {" << sym << ", static_cast<std::size_t>(" << sym
          << "_end - " << sym << ")}, " << data.size() << "},\n";
  }
  // The empty note section tells the linker that this object needs no executable stack.
  s << "  .section .note.GNU-stack,\"\",@progbits\n# content " << hash << "\n";
  c << "}\n\nnamespace {\nconst qb::desktop::Asset kAssets[] = {\n"
    << table.str() << "};\n}  // namespace\n\n"
    << "std::span<const qb::desktop::Asset> " << prefix << "_assets() { return kAssets; }\n";
  write_if_changed(out / "assets.S", s.str());
  write_if_changed(out / "assets_table.cpp", c.str());
  std::printf("embedded page %s: %zu files, %zu bytes compressed (%zu raw)\n", dir.c_str(),
              files.size(), total, raw_total);
  return 0;
}
