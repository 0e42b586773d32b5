/*
 * Prints the closing summary from a finished RunRecord. Rows are collected before anything is
 * printed, because the column widths depend on the longest cell. The same pass counts failures and
 * tests that ran nothing, and those two counts choose the wording of the final sentence.
 */
#include "summary_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include "console.h"
#include "utf8.h"

namespace varnok {
namespace {

struct Row {
  std::string item, result, status, pkcs11, what;
};

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

Row failedRow(const std::string& item, const FirstFailure& failure) {
  // substr(1) drops the first character of the status text and needs that text to be non-empty. A
  // failure without a status leaves the cell blank.
  return {item, "FAILED", failure.status ? statusResultText(*failure.status).substr(1) : "", failure.pkcs11,
          failure.what};
}

// writeLine writes one line of UTF-8 text (a vector file's name may be
// any) at indent 1, control characters shown as '.'.
void writeLine(const std::string& text) {
  std::wostream& out = console::wideOut();
  out << L' ' << displayable(base::fromUtf8(text));
  console::endLine(out);
}

}  // namespace

void printSummaryTable(const RunRecord& record) {
  std::vector<Row> rows;
  std::size_t failed = 0, empty = 0;
  if (!record.providerOpened()) {
    rows.push_back(failedRow("Open provider", {"NCryptOpenStorageProvider()", record.openStatus(), ""}));
    ++failed;
  }
  for (const ItemRecord& item : record.items()) {
    // Asked before ranNothing, so a test that failed because it ran nothing counts as failed and
    // not as empty too; no row enters both counts.
    if (const std::optional<FirstFailure> failure = record.firstFailure(item)) {
      rows.push_back(failedRow(item.title, *failure));
      ++failed;
    } else if (item.ranNothing()) {
      rows.push_back({item.title, "ran nothing", "", "", item.ranNothingText()});
      ++empty;
    } else {
      rows.push_back({item.title, "passed", "", "", ""});
    }
  }
  for (const StatusLineRecord& line : record.otherStatusLines()) {
    if (line.status == 0) continue;
    rows.push_back(failedRow("Outside the items", {line.label, line.status, ""}));
    ++failed;
    // One row stands for the outside lines however many failed, so they add at most 1 to the
    // count.
    break;
  }
  if (const std::optional<CutShortRecord>& cut = record.cutShortBy()) {
    rows.push_back({"Run cut short", "FAILED", "", "", cut->text});
    ++failed;
  }

  printLine("SUMMARY - Results:", 0);
  Row header{"Item", "Result", "Status", "PKCS#11", "First failure"};
  // The last column has no width, since nothing follows it to be aligned.
  std::size_t widths[4] = {header.item.size(), header.result.size(), header.status.size(), header.pkcs11.size()};
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], row.item.size());
    widths[1] = std::max(widths[1], row.result.size());
    widths[2] = std::max(widths[2], row.status.size());
    widths[3] = std::max(widths[3], row.pkcs11.size());
  }
  auto lineOf = [&widths](const Row& row) {
    std::string text = padded(row.item, widths[0] + 2) + padded(row.result, widths[1] + 2) +
                       padded(row.status, widths[2] + 2) + padded(row.pkcs11, widths[3] + 2) + row.what;
    // A passed row ends in blank cells; this trims their padding.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  writeLine(lineOf(header));
  for (const Row& row : rows) writeLine(lineOf(row));

  const std::size_t counted = rows.size();
  const std::string items = counted == 1 ? " item" : " items";
  std::string total;
  if (counted == 0) {
    total = "No item ran";
  } else if (failed == 0 && empty == 0) {
    total = counted == 1 ? "The one item passed" : "All " + std::to_string(counted) + " items passed";
  } else if (failed == 0) {
    total = "No item failed";
  } else {
    // The count takes in the rows for the provider, outside lines and cut. With 5 rows, 1 failed
    // and 2 empty: "1 of 5 items failed; of the others, 2 ran nothing, ...".
    total = std::to_string(failed) + " of " + std::to_string(counted) + items + " failed";
  }
  if (empty != 0) {
    total += std::string("; ") + (failed == 0 ? "" : "of the others, ") + std::to_string(empty) +
             " ran nothing, which --strict counts as a failure";
  }
  printInfo((total + ".").c_str(), 1);
  printLine("DONE\n", 0);
}

}  // namespace varnok
