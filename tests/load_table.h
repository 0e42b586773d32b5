// load_table.h: the load item's console table, as a test reads it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace load_table {

// Row is one line of the console table.
struct Row {
  std::string operation;
  std::vector<std::string> figures;  // threads, ops/s, speed-up, p50, p95, p99, failures
};

// tableOf reads the table between its heading and the DONE line.
inline std::vector<Row> tableOf(const std::string& out) {
  std::vector<Row> rows;
  std::istringstream lines(out);
  std::string line;
  bool inTable = false;
  while (std::getline(lines, line)) {
    if (line.rfind(" Operation ", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line == "DONE") break;
    Row row;
    std::istringstream words(line);
    std::vector<std::string> all;
    for (std::string word; words >> word;) all.push_back(word);
    if (all.size() < 8) break;
    for (std::size_t i = 0; i + 7 < all.size(); ++i) row.operation += (i == 0 ? "" : " ") + all[i];
    row.figures.assign(all.end() - 7, all.end());
    rows.push_back(row);
  }
  return rows;
}

}  // namespace load_table
