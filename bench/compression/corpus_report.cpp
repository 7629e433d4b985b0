// Runs both strategies over the compression corpus and prints, per item and in
// total, the bytes and lines removed and whether the question and the error lines
// survived. With an output directory it also writes each item's three texts
// (<name>.in, <name>.head, <name>.content) for the token count in run.sh.
//   corpus_report <corpus dir> [<output dir>]

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/compression/content.hpp"
#include "pipeline/compression/line_shape.hpp"
#include "pipeline/context_compressor.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The line itself, or without its time stamp (the content strategy drops them).
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  const std::string unstamped = wanted.substr(quorvane::pipeline::compression::timestamp_length(wanted));
  return std::ranges::any_of(lines, [&](const std::string& line) { return line == wanted || line == unstamped; });
}

struct Item {
  std::string name;
  std::vector<std::string> texts;  // one per text part
  std::vector<std::string> questions;
  std::vector<std::string> errors;
};

std::vector<Item> load(const fs::path& dir) {
  std::vector<Item> items;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".expect") continue;
    Item item{entry.path().stem().string(), {}, {}, {}};
    const fs::path single = dir / (item.name + ".txt");
    if (fs::exists(single)) {
      item.texts.push_back(read_whole(single));
    } else {
      for (int part = 1; fs::exists(dir / (item.name + ".text" + std::to_string(part) + ".txt")); ++part) {
        item.texts.push_back(read_whole(dir / (item.name + ".text" + std::to_string(part) + ".txt")));
      }
    }
    for (const std::string& line : lines_of(read_whole(entry.path()))) {
      if (line.starts_with("question: ")) item.questions.push_back(line.substr(10));
      if (line.starts_with("error: ")) item.errors.push_back(line.substr(7));
    }
    items.push_back(std::move(item));
  }
  std::ranges::sort(items, {}, &Item::name);
  return items;
}

bool keeps_all(const std::string& text, const std::vector<std::string>& wanted) {
  const auto lines = lines_of(text);
  return std::ranges::all_of(wanted, [&](const std::string& w) { return has_line(lines, w); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corpus_report <corpus dir> [<output dir>]\n");
    return 2;
  }
  const fs::path out_dir = argc > 2 ? fs::path(argv[2]) : fs::path();
  if (!out_dir.empty()) fs::create_directories(out_dir);
  quorvane::config::TextCompressionConfig content;
  content.strategy = "content";
  const quorvane::pipeline::ContextCompressor head{quorvane::config::TextCompressionConfig{}};

  std::printf("%-18s %8s %8s %8s %6s %6s %6s  %-9s %-9s\n", "item", "bytes", "-head", "-content", "lines",
              "-head", "-cont", "q/e head", "q/e cont");
  std::size_t totals[6] = {};
  int head_q = 0, head_e = 0, cont_q = 0, cont_e = 0, with_e = 0;
  for (const Item& item : load(argv[1])) {
    std::string in, head_out, content_out;
    for (const std::string& text : item.texts) {
      in += text;
      // head joins the parts of a message (no images) into one text.
      quorvane::pipeline::compression::WorkCount work;
      const auto shortened = quorvane::pipeline::compression::shorten_text(text, content, work);
      content_out += shortened ? *shortened : text;
    }
    std::string joined;
    for (std::size_t i = 0; i < item.texts.size(); ++i) joined += (i ? "\n" : "") + item.texts[i];
    head_out = head.compress(joined);
    const bool hq = keeps_all(head_out, item.questions), he = keeps_all(head_out, item.errors);
    const bool cq = keeps_all(content_out, item.questions), ce = keeps_all(content_out, item.errors);
    head_q += hq;
    cont_q += cq;
    if (!item.errors.empty()) {
      ++with_e;
      head_e += he;
      cont_e += ce;
    }
    const std::size_t lines = lines_of(in).size();
    const std::size_t row[6] = {in.size(), in.size() - std::min(in.size(), head_out.size()),
                                in.size() - content_out.size(), lines,
                                lines - std::min(lines, lines_of(head_out).size()),
                                lines - lines_of(content_out).size()};
    for (int k = 0; k < 6; ++k) totals[k] += row[k];
    auto mark = [&](bool q, bool e) {
      return std::string(q ? "q" : "-") + (item.errors.empty() ? " " : (e ? "e" : "-"));
    };
    std::printf("%-18s %8zu %8zu %8zu %6zu %6zu %6zu  %-9s %-9s\n", item.name.c_str(), row[0], row[1], row[2],
                row[3], row[4], row[5], mark(hq, he).c_str(), mark(cq, ce).c_str());
    if (!out_dir.empty()) {
      std::ofstream(out_dir / (item.name + ".in"), std::ios::binary) << in;
      std::ofstream(out_dir / (item.name + ".head"), std::ios::binary) << head_out;
      std::ofstream(out_dir / (item.name + ".content"), std::ios::binary) << content_out;
    }
  }
  std::printf("%-18s %8zu %8zu %8zu %6zu %6zu %6zu\n", "total", totals[0], totals[1], totals[2], totals[3],
              totals[4], totals[5]);
  std::printf("question kept: head %d, content %d of %zu; error line kept: head %d, content %d of %d\n", head_q,
              cont_q, load(argv[1]).size(), head_e, cont_e, with_e);
  return 0;
}
