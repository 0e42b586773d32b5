// The HTML form of the record: one self-contained page (its style inline,
// no script, nothing fetched) with the run's header, the failures first and
// the rest folded, the vectors per file and the load's table with plots of
// operations per second against threads, drawn here as inline SVG.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "report_files.h"

namespace varnok {
namespace {

// escaped makes UTF-8 text safe as HTML text and as a quoted attribute's
// value; control characters show as '.', as on the console.
std::string escaped(const std::string& text) {
  // The text is read once, byte by byte, and the entities go to a separate string, so the '&' of
  // an entity just written is not escaped again. Text that passes through here twice would show
  // its entities: "<" becomes "&lt;" and then "&amp;lt;".
  std::string out;
  // Only a lower bound: each entity is longer than the character it replaces, and the string grows
  // as needed.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // The cast matters where char is signed: the lead byte 0xC3 of a UTF-8 letter would be
        // negative, hence below 0x20, and turn into '.'. With it, bytes from 0x80 up pass
        // unchanged and multi-byte characters stay whole. Tabs and line breaks count as control
        // characters too.
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
    }
  }
  return out;
}

// The result is finished HTML and must not go through escaped again; htmlReport inserts it as it
// stands.
std::string wideText(const std::wstring& text) { return escaped(toUtf8(displayable(text))); }

// Drops the first character of the result text, which therefore must not be empty: substr(1) of an
// empty string throws. The name comes back unescaped, so the callers escape it when they put it in
// the page.
std::string statusName(Status status) { return statusResultText(status).substr(1); }

// Ten characters and the terminator fit the buffer. The cast shows a negative status by its bit
// pattern, -1 as 0xffffffff, and pads a small one, 5 as 0x00000005. The result holds nothing that
// needs escaping.
std::string hexOf(Status status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
  return text;
}

// A result longer than 63 characters is cut by snprintf rather than overrunning the buffer. The
// decimal point follows the C locale, and the SVG coordinates built from this need it to be a dot.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// compact writes an axis label: 950, 1.5k, 12k, 62.5k, 1.2M; no ".0".
std::string compact(double value) {
  // The value is scaled first and rounded to one decimal afterwards: 62500 becomes 62.5 and
  // "62.5k", 12000 becomes "12.0" and then "12k".
  const char* unit = "";
  if (value >= 1e6) {
    value /= 1e6;
    unit = "M";
  } else if (value >= 1e3) {
    value /= 1e3;
    unit = "k";
  }
  std::string text = fixed(value, 1);
  // The size test keeps the subtraction from wrapping around on a very short text.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text + unit;
}

// Whole nanoseconds become milliseconds with one decimal: 1234567 gives "1.2 ms".
std::string milliseconds(std::uint64_t nanoseconds) { return fixed(static_cast<double>(nanoseconds) / 1e6, 1) + " ms"; }

const char kStyle[] = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Helvetica,Arial,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
header{background:#1d2330;color:#fff;padding:1em 2em}
header h1{margin:0 0 .5em 0;font-size:1.5em}
header table th{text-align:left;padding-right:1.5em;font-weight:600;color:#b8c0cc}
main{padding:1em 2em 3em 2em}
h2{border-bottom:2px solid #d0d5dd;padding-bottom:.2em;margin-top:1.5em}
h3{margin:.2em 0;font-size:1.1em;display:inline}
table{border-collapse:collapse;margin:.5em 0}
th,td{padding:.25em .7em;text-align:left;vertical-align:top}
table.grid th{background:#e4e7ec}
table.grid td,table.grid th{border:1px solid #d0d5dd}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
code{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:.92em}
.item{background:#fff;border:1px solid #d0d5dd;border-left:6px solid #2e7d32;border-radius:4px;margin:.8em 0;padding:.6em 1em}
.item.failed{border-left-color:#c62828}
.item.empty{border-left-color:#ef8f00}
details.item>summary{cursor:pointer}
.badge{display:inline-block;font-size:.8em;font-weight:700;padding:.1em .5em;border-radius:3px;margin-left:.6em;color:#fff;background:#2e7d32}
.failed>.badge,.failed .badge,.badge.failed{background:#c62828}
.badge.empty{background:#ef8f00}
.verdict.failed{color:#ff8a80;font-weight:700}.verdict.passed{color:#a5d6a7;font-weight:700}
tr.failed td{background:#fdecea}
table.summary td:first-child{white-space:nowrap}
tr.not-scaling td{background:#fff4e0}
.meta{color:#5b6473;font-size:.9em;margin-left:.6em}
.plots{display:flex;flex-wrap:wrap;gap:1em}
svg.plot{background:#fff;border:1px solid #d0d5dd;border-radius:4px}
svg.plot text{font-family:system-ui,Helvetica,Arial,sans-serif;font-size:11px;fill:#3b4351}
svg.plot .title{font-size:13px;font-weight:600;fill:#1d2330}
svg.plot .grid{stroke:#e4e7ec;stroke-width:1}
svg.plot .axis{stroke:#5b6473;stroke-width:1}
svg.plot .curve{fill:none;stroke-width:2.2}
svg.plot .ideal{stroke:#98a2b3;stroke-dasharray:6 4;stroke-width:1.6}
svg.plot .not-scaling{stroke:#c62828;stroke-width:2.5;fill:#fff}
)";

// A series of a plot: its points (threads, value), drawn as one polyline.
struct Series {
  // Shown in the legend and kept in the curve's data-name attribute; plot escapes it in both
  // places.
  std::string name;
  // More than a style: plot looks for "ideal" in it and draws such a series without points.
  std::string cssClass;  // "curve measured" or "curve ideal"
  std::string color;     // empty: the class's
  std::vector<std::pair<double, double>> points;
  // May be shorter than points, or empty as for the ideal curves; a point without an entry counts
  // as unmarked.
  std::vector<bool> marked;  // per point: drawn as a point that does not scale
};

// niceCeiling is the smallest of 1, 2, 2.5, 5 times a power of ten at or
// above value, for an axis's top.
double niceCeiling(double value) {
  // Zero has no logarithm, and plot divides by the result, so an axis without any positive value
  // gets the top 1.
  if (value <= 0) return 1;
  // The power of ten at or below the value: 1365 gives 1000, and the steps then try 1000 and 2000,
  // where 2000 is the first that is large enough.
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    // The small tolerance keeps a rounding error in the logarithm or the power from pushing a
    // value that sits exactly on a step up to the next one.
    if (step * power >= value * 0.999999) return step * power;
  }
  // The last step, 10, already covers the whole decade, so an ordinary value returns from the
  // loop; this is the fallback when no comparison holds.
  return 10 * power;
}

// plot draws series of values against thread counts (on a log2 axis, one
// tick per count) as an SVG element of class "plot" and more classes.
std::string plot(const std::string& classes, const std::string& operation, const std::string& title,
                 const std::string& yLabel, const std::vector<unsigned>& threads, const std::vector<Series>& series,
                 bool legend) {
  // A legend needs the wide right margin for its names. The drawing area is 324 by 212 with a
  // legend (600 - 56 - 220 and 280 - 28 - 40) and 308 by 172 without one.
  const double width = legend ? 600 : 380, height = legend ? 280 : 240, left = 56, right = legend ? 220 : 16,
               top = 28, bottom = 40;
  const double plotWidth = width - left - right, plotHeight = height - top - bottom;
  // The maximum is taken over all the series, the ideal included, so that no curve leaves the top
  // of the drawing area and the curves share one scale.
  double most = 0;
  for (const Series& s : series) {
    for (const auto& point : s.points) most = std::max(most, point.second);
  }
  // Five percent of headroom before rounding up: a highest value of 1000 asks for 1050 and gets an
  // axis up to 2000. The result is never 0, which the division in y relies on.
  const double yTop = niceCeiling(most * 1.05);
  // The thread counts must be non-empty, in increasing order and at least 1: front and back are
  // taken as the ends of the axis, and the logarithm of 0 would give no usable coordinate.
  const double xMin = std::log2(static_cast<double>(threads.front()));
  const double xMax = std::log2(static_cast<double>(threads.back()));
  // Equal ratios of thread counts get equal distances. With counts 1, 2, 4 and 8 and a legend, 2
  // lies a third of the way along, at 56 + 324 / 3 = 164. A single thread count has no range to
  // divide by and is placed in the middle.
  auto x = [&](double t) {
    if (xMax == xMin) return left + plotWidth / 2;
    return left + (std::log2(t) - xMin) / (xMax - xMin) * plotWidth;
  };
  // SVG counts y downwards, so the value is subtracted from the bottom edge: 0 lies on the axis
  // and yTop on the upper edge.
  auto y = [&](double v) { return top + plotHeight - v / yTop * plotHeight; };

  // The classes go in unescaped, so they must be plain class names, as the literals passed by
  // plots are.
  std::string svg = "<svg class=\"" + classes + "\" width=\"" +
                    fixed(width, 0) + "\" height=\"" + fixed(height, 0) + "\" viewBox=\"0 0 " + fixed(width, 0) +
                    " " + fixed(height, 0) + "\" role=\"img\"";
  // Only the plot of a single operation carries its name for lookup; the overview of all
  // operations passes an empty one.
  if (!operation.empty()) svg += " data-operation=\"" + escaped(operation) + "\"";
  svg += "><title>" + escaped(title) + "</title>";
  svg += "<text class=\"title\" x=\"" + fixed(left, 0) + "\" y=\"17\">" + escaped(title) + "</text>";
  // Five lines for four equal intervals, both ends included: an axis up to 2000 is labelled 0,
  // 500, 1k, 1.5k and 2k.
  for (int i = 0; i <= 4; ++i) {
    const double value = yTop * i / 4;
    const std::string at = fixed(y(value), 1);
    svg += "<line class=\"grid\" x1=\"" + fixed(left, 0) + "\" x2=\"" + fixed(left + plotWidth, 0) + "\" y1=\"" + at +
           "\" y2=\"" + at + "\"/>";
    // The label ends 6 units left of the axis, and its baseline is 4 units below the grid line so
    // that the digits look centred on it.
    svg += "<text x=\"" + fixed(left - 6, 0) + "\" y=\"" + fixed(y(value) + 4, 1) + "\" text-anchor=\"end\">" +
           compact(value) + "</text>";
  }
  for (unsigned t : threads) {
    svg += "<text x=\"" + fixed(x(t), 1) + "\" y=\"" + fixed(top + plotHeight + 16, 0) + "\" text-anchor=\"middle\">" +
           std::to_string(t) + "</text>";
  }
  svg += "<line class=\"axis\" x1=\"" + fixed(left, 0) + "\" x2=\"" + fixed(left, 0) + "\" y1=\"" + fixed(top, 0) +
         "\" y2=\"" + fixed(top + plotHeight, 0) + "\"/>";
  svg += "<line class=\"axis\" x1=\"" + fixed(left, 0) + "\" x2=\"" + fixed(left + plotWidth, 0) + "\" y1=\"" +
         fixed(top + plotHeight, 0) + "\" y2=\"" + fixed(top + plotHeight, 0) + "\"/>";
  svg += "<text x=\"" + fixed(left + plotWidth / 2, 0) + "\" y=\"" + fixed(height - 6, 0) +
         "\" text-anchor=\"middle\">threads</text>";
  // The rotation is about the text's own anchor point, so the label turns in place and reads from
  // bottom to top.
  svg += "<text x=\"12\" y=\"" + fixed(top + plotHeight / 2, 0) + "\" text-anchor=\"middle\" transform=\"rotate(-90 12 " +
         fixed(top + plotHeight / 2, 0) + ")\">" + escaped(yLabel) + "</text>";
  // Counts the legend's entries; the first is at y = 34 and each further one 15 units lower.
  int row = 0;
  for (const Series& s : series) {
    // The polyline format: "x,y" pairs separated by spaces, in the order of the series, so points
    // out of thread order would make the line run backwards.
    std::string points;
    for (const auto& point : s.points) {
      points += (points.empty() ? "" : " ") + fixed(x(point.first), 1) + "," + fixed(y(point.second), 1);
    }
    // Without a colour the attribute is left out and the class's stroke applies. The colour is not
    // escaped; it comes from kPalette.
    const std::string stroke = s.color.empty() ? "" : " stroke=\"" + s.color + "\"";
    svg += "<polyline class=\"" + s.cssClass + "\" data-name=\"" + escaped(s.name) + "\"" + stroke + " points=\"" +
           points + "\"/>";
    if (s.cssClass.find("ideal") == std::string::npos) {
      for (std::size_t i = 0; i < s.points.size(); ++i) {
        // The index is checked first because marked may have fewer entries than points.
        const bool bad = i < s.marked.size() && s.marked[i];
        // A marked point is larger and has no fill attribute: its look comes from the not-scaling
        // rule of the style, the same for every operation, so it stands out from the curve's
        // colour.
        svg += "<circle class=\"point" + std::string(bad ? " not-scaling" : "") + "\" cx=\"" +
               fixed(x(s.points[i].first), 1) + "\" cy=\"" + fixed(y(s.points[i].second), 1) + "\" r=\"" +
               (bad ? "5" : "3") + "\"" + (bad || s.color.empty() ? "" : " fill=\"" + s.color + "\"") + "/>";
      }
    }
    if (legend) {
      // The sample line repeats the curve's class and stroke, so the legend shows the same dashes
      // and colour as the plot.
      const double ly = top + 6 + row * 15;
      svg += "<line x1=\"" + fixed(width - right + 10, 0) + "\" x2=\"" + fixed(width - right + 26, 0) + "\" y1=\"" +
             fixed(ly, 0) + "\" y2=\"" + fixed(ly, 0) + "\" class=\"" + s.cssClass + "\"" + stroke + "/>";
      svg += "<text x=\"" + fixed(width - right + 30, 0) + "\" y=\"" + fixed(ly + 4, 0) + "\">" + escaped(s.name) +
             "</text>";
      ++row;
    }
  }
  return svg + "</svg>";
}

// An operation takes its colour by its position, modulo the size of this table, so the thirteenth
// operation gets the first one's colour again.
const char* const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#393b79", "#637939"};

// Scaling judges a load row against its ideal: the rate of the operation's
// smallest thread count, times the threads, up to the machine's processors.
struct Scaling {
  // hardware_concurrency may return 0 when the number is unknown; the floor of 1 keeps ideal from
  // dividing by 0. With 1 processor the ideal is flat: more threads are expected to keep the base
  // rate, not to raise it.
  unsigned processors = std::max(1u, std::thread::hardware_concurrency());

  // Both counts are capped at the processors. With 8 processors and a base of 1000 per second at 1
  // thread, the ideal is 4000 at 4 threads and 8000 at 16. With the same rate at a base of 2
  // threads, 16 threads give 1000 * 8 / 2 = 4000. The base's thread count must not be 0.
  double ideal(const LoadRow& base, unsigned threads) const {
    const double from = std::min(base.threads, processors), to = std::min(threads, processors);
    return base.operationsPerSecond * to / from;
  }
  // scales: false for a row below half its ideal.
  bool scales(const LoadRow& base, const LoadRow& row) const {
    // The base row is not judged against itself. Exactly half still scales: where the ideal is
    // 4000, a rate of 2000 passes and 1999 does not.
    return row.threads <= base.threads || row.operationsPerSecond >= 0.5 * ideal(base, row.threads);
  }
};

// Operation is one operation's rows, in increasing thread count.
struct Operation {
  std::string name;
  // Pointers into the vector given to operationsOf, which must outlive them and not be resized
  // meanwhile. There is at least one, because an operation is created only for a row that is then
  // added; the callers take front() without a check.
  std::vector<const LoadRow*> rows;
};

std::vector<Operation> operationsOf(const std::vector<LoadRow>& rows) {
  std::vector<Operation> operations;
  // Operations keep the order in which they first appear in the rows, and this order decides the
  // order of the table, the colours and the plots.
  for (const LoadRow& row : rows) {
    auto found = std::find_if(operations.begin(), operations.end(),
                              [&row](const Operation& o) { return o.name == row.operation; });
    if (found == operations.end()) {
      operations.push_back({row.operation, {}});
      // push_back may move the elements and leaves the old iterator invalid, so it is taken anew.
      found = operations.end() - 1;
    }
    found->rows.push_back(&row);
  }
  for (Operation& o : operations) {
    // After this the first row has the smallest thread count; the callers use it as the base for
    // the ideal and the speed-up.
    std::sort(o.rows.begin(), o.rows.end(), [](const LoadRow* a, const LoadRow* b) { return a->threads < b->threads; });
  }
  return operations;
}

// Declared ahead because loadSection calls it before its definition.
std::string plots(const std::vector<Operation>& operations, const Scaling& scaling);

// Returns the plots, then the table, then the operations that could not start. An item without
// rows gives only the last list, or nothing at all.
std::string loadSection(const ItemRecord& item) {
  std::string html;
  // One judge for both the table and the plots, so that a row marked in one is marked in the
  // other.
  const Scaling scaling;
  const std::vector<Operation> operations = operationsOf(item.loadRows);
  if (!item.loadRows.empty()) {
    html += "<table class=\"grid load\"><tr><th>Operation</th><th class=\"num\">Threads</th><th class=\"num\">Ops/s</th>"
            "<th class=\"num\">Speed-up</th><th class=\"num\">P50 &micro;s</th><th class=\"num\">P95 &micro;s</th>"
            "<th class=\"num\">P99 &micro;s</th><th class=\"num\">Failures</th><th>Scaling</th></tr>";
    for (const Operation& o : operations) {
      const LoadRow& base = *o.rows.front();
      for (const LoadRow* row : o.rows) {
        const bool scales = scaling.scales(base, *row);
        // Failures take precedence in the row's colour. A row that both failed and does not scale
        // is coloured as failed, while its last cell gives both reasons.
        const std::string cls = row->failures != 0 ? "failed" : (scales ? "" : "not-scaling");
        // The speed-up shown is the one stored in the row, or "-" where it has none; it is not
        // worked out again here.
        html += "<tr" + (cls.empty() ? std::string() : " class=\"" + cls + "\"") + " data-operation=\"" +
                escaped(row->operation) + "\"><td>" + escaped(row->operation) + "</td><td class=\"num\">" +
                std::to_string(row->threads) + "</td><td class=\"num\">" + fixed(row->operationsPerSecond, 1) +
                "</td><td class=\"num\">" + (row->speedup ? fixed(*row->speedup, 2) : "-") +
                "</td><td class=\"num\">" + fixed(row->p50Microseconds, 1) + "</td><td class=\"num\">" +
                fixed(row->p95Microseconds, 1) + "</td><td class=\"num\">" + fixed(row->p99Microseconds, 1) +
                "</td><td class=\"num\">" + std::to_string(row->failures) + "</td><td>";
        if (row->failures != 0) html += escaped("first: " + row->firstFailure);
        if (!scales) {
          // Both figures are multiples of the base rate: a base of 1000 and 1500 at 4 threads read
          // "1.50× of 4.00× ideal". The divisor is not 0 here, because a base rate of 0 makes the
          // ideal 0, and a row that reaches that counts as scaling.
          html += "does not scale: " + fixed(row->operationsPerSecond / base.operationsPerSecond, 2) + "&times; of " +
                  fixed(scaling.ideal(base, row->threads) / base.operationsPerSecond, 2) + "&times; ideal";
        }
        html += "</td></tr>";
      }
    }
    html += "</table>";
    html += "<p class=\"meta\">Ideal: the rate at the smallest thread count, times the threads, up to this "
            "machine's " +
            std::to_string(scaling.processors) +
            " processors. A row below half of its ideal does not scale, and is marked.</p>";
  }
  if (!item.loadSetupFailures.empty()) {
    html += "<ul class=\"not-run\">";
    for (const LoadSetupFailure& failure : item.loadSetupFailures) {
      html += "<li>" + escaped(failure.operation) + " did not run: " + escaped(failure.reason) + "</li>";
    }
    html += "</ul>";
  }
  // Without operations there is no thread count, and plot needs at least one.
  if (operations.empty()) return html;
  // The plots stand above the table on the page, although the table is built first.
  return plots(operations, scaling) + html;
}

// plots draws one plot of every operation's speed-up, one curve each, and
// one plot per operation of its rate beside its ideal.
std::string plots(const std::vector<Operation>& operations, const Scaling& scaling) {
  // The overview's axis needs the thread counts of all operations together. They are sorted before
  // the duplicates are removed because unique drops only equal neighbours: 1, 4, 1, 2 becomes 1,
  // 2, 4.
  std::vector<unsigned> threads;
  for (const Operation& o : operations) {
    for (const LoadRow* row : o.rows) threads.push_back(row->threads);
  }
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());

  std::vector<Series> speedups;
  std::string each;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& o = operations[i];
    const LoadRow& base = *o.rows.front();
    // One colour per operation for both its curves, so that it can be followed from the overview
    // to its own plot.
    const std::string color = kPalette[i % (sizeof kPalette / sizeof kPalette[0])];
    Series measured{o.name, "curve measured", color, {}, {}};
    Series relative{o.name, "curve measured", color, {}, {}};
    Series ideal{"ideal", "curve ideal", "", {}, {}};
    // The operation's own counts, so that its plot spans only the range it was run with.
    std::vector<unsigned> own;
    for (const LoadRow* row : o.rows) {
      const bool bad = !scaling.scales(base, *row);
      measured.points.emplace_back(row->threads, row->operationsPerSecond);
      measured.marked.push_back(bad);
      // Speed-up against the operation's smallest thread count, so the curve starts at 1; a base
      // rate of 0 gives 0 instead of a division by zero.
      relative.points.emplace_back(row->threads, base.operationsPerSecond > 0 ? row->operationsPerSecond /
                                                                                     base.operationsPerSecond
                                                                               : 0);
      relative.marked.push_back(bad);
      ideal.points.emplace_back(row->threads, scaling.ideal(base, row->threads));
      own.push_back(row->threads);
    }
    // SVG paints later elements over earlier ones: the ideal comes first so that the measured
    // curve lies on top.
    each += plot("plot operation", o.name, o.name, "operations per second", own, {ideal, measured}, false);
    speedups.push_back(std::move(relative));
  }
  Series ideal{"ideal", "curve ideal", "", {}, {}};
  for (unsigned t : threads) {
    // The same cap on processors as in Scaling, but as a ratio: counts 1, 2, 4, 8 and 16 on 8
    // processors give 1, 2, 4, 8 and 8. The cast keeps the division from being one of whole
    // numbers.
    ideal.points.emplace_back(t, static_cast<double>(std::min(t, scaling.processors)) /
                                     std::min(threads.front(), scaling.processors));
  }
  // In front of the others, so that it is painted beneath them and stands first in the legend.
  speedups.insert(speedups.begin(), ideal);
  return "<div class=\"plots\">" +
         plot("plot overview", "", "Speed-up of every operation", "speed-up", threads, speedups, true) + each +
         "</div>";
}

// rowsNotScaling counts the load rows below half of their ideal.
std::size_t rowsNotScaling(const ItemRecord& item) {
  // Uses the same grouping and the same rule as the table, so the count agrees with the marked
  // rows. An item without load rows yields 0, which lets itemHtml ask for any item.
  const Scaling scaling;
  std::size_t count = 0;
  for (const Operation& o : operationsOf(item.loadRows)) {
    for (const LoadRow* row : o.rows) count += scaling.scales(*o.rows.front(), *row) ? 0 : 1;
  }
  return count;
}

// vectorFileRow is a file's counts: the provider's verdicts first, then the
// vectors it gave none on (a fault; an answer before it was asked).
std::string vectorFileRow(const vectors::FileResult& file) {
  const bool failed = file.failed();
  std::string html = "<tr" + std::string(failed ? " class=\"failed\"" : "") + " data-file=\"" + escaped(file.file) +
                     "\"><td><code>" + escaped(file.file) + "</code></td>";
  // An error or a schema that was not run replaces the counts with one cell. It spans 8 columns,
  // which with the file's name makes the 9 of kVectorHeader.
  if (!file.error.empty()) return html + "<td colspan=\"8\">" + escaped(file.error) + "</td></tr>";
  if (!file.schemaNotRun.empty()) {
    return html + "<td colspan=\"8\">not applicable: the schema <code>" + escaped(file.schemaNotRun) +
           "</code> is not one that Varnok runs (" + std::to_string(file.notApplicable) + " vectors)</td></tr>";
  }
  // The order must match the headings in kVectorHeader; nothing else ties a number to its column.
  for (const std::size_t count : {file.agreed, file.disagreed, file.noVerdict, file.decidedOnHost, file.notSupported,
                                  file.notApplicable, file.hostPadded}) {
    html += "<td class=\"num\">" + std::to_string(count) + "</td>";
  }
  return html + "<td>" + (file.cutShort ? "cut short" : "") + "</td></tr>";
}

// Shared by the failed and the agreed tables. A column added here also needs a count in
// vectorFileRow and a wider colspan there.
const char kVectorHeader[] =
    "<tr><th>File</th><th class=\"num\">Agreed</th><th class=\"num\">Disagreed</th><th class=\"num\">Without a "
    "verdict</th><th class=\"num\">Decided before the provider was asked</th><th class=\"num\">Not "
    "supported</th><th class=\"num\">Not applicable</th><th class=\"num\">Padded on the host</th><th></th></tr>";

// disagreements lists the vectors that fail a file: each disagreement and
// each vector without a verdict, with the provider's own call that gave the
// answer where it has one.
std::string disagreements(const vectors::FileResult& file) {
  std::string html = "<table class=\"grid disagreements\" data-file=\"" + escaped(file.file) +
                     "\"><tr><th>tcId</th><th>Expected</th><th>Answer</th><th>Decided by</th><th>Comment</th></tr>";
  for (const vectors::VectorResult& vector : file.results) {
    const bool noVerdict = vector.outcome == vectors::Outcome::NoVerdict;
    // Vectors with other outcomes are left out; they appear only as counts in the file's row.
    if (vector.outcome != vectors::Outcome::Disagreed && !noVerdict) continue;
    std::string answer = noVerdict ? "no verdict: " : "";
    // The answer is put together as plain text and escaped once, where it enters the row. Without
    // a call there is no status to name, so the text says so instead.
    if (vector.call != nullptr) {
      answer += std::string(vector.call) + " " + statusName(vector.status);
      // A status of 0 is success, which is the wrong answer for a vector that is expected to be
      // invalid; the note spares the reader from combining the two columns.
      if (vector.expected == vectors::Expected::Invalid && vector.status == 0) answer += " (accepted)";
      if (vector.wrongOutput) answer += ", wrong output";
    } else {
      answer += "no call";
    }
    // From the most to the least specific: the provider's own call with what it returned, else the
    // provider if it was asked at all, else the host.
    const std::string decidedBy = vector.providerCall != nullptr
                                      ? std::string(vector.providerCall) + " " + vector.providerReturn
                                      : vector.providerCalled ? std::string("the provider") : std::string("the host");
    html += "<tr class=\"failed\"><td class=\"num\">" + std::to_string(vector.tcId) + "</td><td>" +
            vectors::expectedName(vector.expected) + "</td><td><code>" + escaped(answer) + "</code></td><td><code>" +
            escaped(decidedBy) + "</code></td><td>" + escaped(vector.comment) + "</td></tr>";
  }
  return html + "</table>";
}

std::string vectorsSection(const ItemRecord& item) {
  std::vector<const vectors::FileResult*> failed, agreed;
  // Each file goes into one of the two lists, in the item's order; the lists hold pointers into
  // the item and copy nothing.
  for (const vectors::FileResult& file : item.vectorFiles) (file.failed() ? failed : agreed).push_back(&file);
  std::string html;
  if (!failed.empty()) {
    html += "<table class=\"grid vector-files failed-files\">" + std::string(kVectorHeader);
    for (const vectors::FileResult* file : failed) html += vectorFileRow(*file);
    html += "</table>";
    for (const vectors::FileResult* file : failed) {
      // A file can fail without a vector to show, for instance when it has only an error; its row
      // above already tells that, and an empty table would add nothing.
      if (file->disagreed == 0 && file->noVerdict == 0) continue;
      std::string counts = std::to_string(file->disagreed) + " disagreed";
      if (file->noVerdict != 0) counts += ", " + std::to_string(file->noVerdict) + " without a verdict";
      html += "<h4><code>" + escaped(file->file) + "</code>: " + counts + "</h4>" + disagreements(*file);
    }
  }
  if (!agreed.empty()) {
    // Folded when there are failed files, so that they are seen first; open when there are none,
    // since this is then the main content.
    html += std::string("<details") + (failed.empty() ? " open" : "") + "><summary>" +
            std::to_string(agreed.size()) + (agreed.size() == 1 ? " file" : " files") +
            " without a disagreement</summary><table class=\"grid vector-files\">" + kVectorHeader;
    for (const vectors::FileResult* file : agreed) html += vectorFileRow(*file);
    html += "</table></details>";
  }
  // Gathered from all files, failed or not, and placed last; without any note the fold is not
  // written.
  std::string notes;
  for (const vectors::FileResult& file : item.vectorFiles) {
    for (const std::string& note : file.notes) notes += "<li><code>" + escaped(file.file) + "</code>: " + escaped(note) + "</li>";
  }
  if (!notes.empty()) html += "<details><summary>Groups not supported or not applicable</summary><ul>" + notes + "</ul></details>";
  return html;
}

// contractCounts is the contract item's counts, section by section.
std::string contractCounts(const ItemRecord& item) {
  std::string html = "<table class=\"grid contract-counts\"><tr><th>Section</th><th class=\"num\">Kept</th>"
                     "<th class=\"num\">Failed</th><th class=\"num\">Warned</th><th class=\"num\">Not supported</th></tr>";
  // The rows follow the order of contract::sections(), not the order in which the checks ran, and
  // only sections named there are counted.
  for (const std::string& section : contract::sections()) {
    std::size_t counts[4] = {};
    bool any = false;
    for (const contract::CheckResult& check : item.contractChecks) {
      if (check.section != section) continue;
      any = true;
      // The verdict's numeric value is the column. The headings, the array's size of 4 and the use
      // of counts[1] for failures all depend on the enum being numbered in this order, so a new or
      // moved verdict must be followed here.
      ++counts[static_cast<int>(check.verdict)];
    }
    // A section in which no check was made gets no row, rather than a row of zeros that could be
    // read as a result.
    if (!any) continue;
    html += std::string("<tr") + (counts[1] != 0 ? " class=\"failed\"" : "") + "><td>" +
            escaped(contract::sectionTitle(section)) + "</td>";
    for (std::size_t count : counts) html += "<td class=\"num\">" + std::to_string(count) + "</td>";
    html += "</tr>";
  }
  return html + "</table>";
}

// contractRows is a table of contract checks: section, the call and what the
// rule expects, what the provider answered, the verdict.
std::string contractRows(const std::vector<const contract::CheckResult*>& checks) {
  std::string html = "<table class=\"grid contract\"><tr><th>Section</th><th>Check</th><th>Got</th>"
                     "<th>Verdict</th></tr>";
  for (const contract::CheckResult* check : checks) {
    const contract::Verdict verdict = check->verdict;
    // A warned check borrows the class of a load row that does not scale, so it gets that tint and
    // not the one of a failure.
    const char* cls = verdict == contract::Verdict::Failed   ? " class=\"failed\""
                      : verdict == contract::Verdict::Warned ? " class=\"not-scaling\""
                                                             : "";
    html += std::string("<tr") + cls + " data-check=\"" + escaped(check->label()) + "\"><td>" +
            escaped(contract::sectionTitle(check->section)) + "</td><td><code>" + escaped(check->label()) +
            "</code></td><td><code>" + escaped(check->got) + "</code></td><td>" +
            contract::verdictWord(verdict) + "</td></tr>";
  }
  return html + "</table>";
}

// contractSection shows the counts of each section, then the checks that
// failed or warned, then the rest (kept, not supported) folded.
std::string contractSection(const ItemRecord& item) {
  std::vector<const contract::CheckResult*> first, rest;
  for (const contract::CheckResult& check : item.contractChecks) {
    // A warning is listed with the failures, outside the fold, although contractCounts colours a
    // section's row for failures only.
    const bool findings = check.verdict == contract::Verdict::Failed || check.verdict == contract::Verdict::Warned;
    (findings ? first : rest).push_back(&check);
  }
  std::string html = contractCounts(item);
  if (!item.contractHungCall.empty()) {
    html += "<p class=\"hung\">The call <code>" + escaped(item.contractHungCall) +
            "</code> did not answer within its bound; the item ended there.</p>";
  }
  if (!first.empty()) html += contractRows(first);
  // As in vectorsSection, the fold starts open when nothing stands before it. A single one reads
  // "1 check".
  if (!rest.empty()) {
    html += std::string("<details") + (first.empty() ? " open" : "") + "><summary>" + std::to_string(rest.size()) +
            (rest.size() == 1 ? " check" : " checks") + " kept or not supported</summary>" + contractRows(rest) +
            "</details>";
  }
  return html;
}

std::string statusLinesTable(const std::vector<StatusLineRecord>& lines) {
  std::string html = "<table class=\"grid status-lines\"><tr><th>Call</th><th>Result</th><th>Code</th>"
                     "<th>Decided by</th><th class=\"num\">Duration &micro;s</th></tr>";
  for (const StatusLineRecord& line : lines) {
    // Any status other than 0 counts as a failure here, informational codes included.
    html += "<tr" + std::string(line.status != 0 ? " class=\"failed\"" : "") + "><td><code>" + escaped(line.label) +
            "</code></td><td>" + escaped(statusName(line.status)) + "</td><td><code>" + hexOf(line.status) +
            "</code></td><td><code>" + escaped(line.decidingText()) + "</code></td><td class=\"num\">" +
            (line.nanoseconds ? fixed(static_cast<double>(*line.nanoseconds) / 1000.0, 1) : "") + "</td></tr>";
  }
  return html + "</table>";
}

std::string itemBody(const RunRecord& record, const ItemRecord& item) {
  std::string html;
  // A first failure takes precedence: the reason for having run nothing is given only for an item
  // without one.
  if (const std::optional<FirstFailure> failure = record.firstFailure(item)) {
    html += "<p class=\"first-failure\">First failure: <code>" + escaped(failure->what) + "</code>";
    if (failure->status) {
      const std::string name = statusName(*failure->status);
      html += " " + escaped(name);
      // The code is added only when the name differs from it, so a status whose name is already
      // its hexadecimal form is not written twice.
      if (name != hexOf(*failure->status)) html += " (<code>" + hexOf(*failure->status) + "</code>)";
    }
    if (!failure->pkcs11.empty()) html += " <code>" + escaped(failure->pkcs11) + "</code>";
    html += "</p>";
  } else if (item.ranNothing()) {
    html += "<p class=\"ran-nothing\">Ran nothing: " + escaped(item.ranNothingText()) + ".</p>";
  }
  if (item.cutShort) html += "<p>Cut short: it wound down without finishing.</p>";
  if (!item.statusLines.empty()) html += statusLinesTable(item.statusLines);
  // Collected first, so that the list element is written only when at least one enumeration ended
  // abnormally.
  std::string ended;
  for (const EnumerationRecord& enumeration : item.enumerations) {
    if (enumeration.normally) continue;
    ended += "<li><code>" + escaped(enumeration.function) + "</code> did not end normally: " +
             escaped(statusName(enumeration.status)) + "</li>";
  }
  if (!ended.empty()) html += "<ul class=\"enumerations\">" + ended + "</ul>";
  if (!item.misbehaviours.empty()) {
    html += "<ul class=\"misbehaviours\">";
    for (const std::string& text : item.misbehaviours) html += "<li>" + escaped(text) + "</li>";
    html += "</ul>";
  }
  // These details belong to particular items and are chosen by the item's id; another item ends
  // with the general parts above.
  if (item.id == kVectorsItemId) html += vectorsSection(item);
  if (item.id == "load") html += loadSection(item);
  if (item.id == kContractItemId) html += contractSection(item);
  return html;
}

std::string itemHtml(const RunRecord& record, const ItemRecord& item, std::size_t index) {
  const bool passed = record.itemPassed(item);
  // An item that failed is never shown as empty, even if it ran nothing: the failure decides its
  // state.
  const bool empty = passed && item.ranNothing();
  // The state is also a class name in the style, where it picks the colour of the border and the
  // badge; the word beside it is only for the reader.
  const std::string state = passed ? (empty ? "empty" : "passed") : "failed";
  const std::string word = passed ? (empty ? "ran nothing" : "passed") : "FAILED";
  // Load rows that do not scale are no failure, but worth a look: their
  // item stays unfolded.
  const std::size_t notScaling = rowsNotScaling(item);
  std::string meta = milliseconds(item.nanoseconds);
  if (notScaling != 0) meta += ", " + std::to_string(notScaling) + (notScaling == 1 ? " row does" : " rows do") + " not scale";
  const std::string head = "<h3>" + escaped(item.title) + "</h3><span class=\"badge " + state + "\">" + word +
                           "</span><span class=\"meta\">" + meta + "</span>";
  // The id is the target of the link in the summary, so the index must be the item's position in
  // the record.
  const std::string attributes = " class=\"item " + state + "\" id=\"item-" + std::to_string(index) +
                                 "\" data-id=\"" + escaped(item.id) + "\" data-title=\"" + escaped(item.title) + "\"";
  // A failed item is a plain section that cannot be folded away; a passed one is folded, with the
  // same head as its summary line.
  if (!passed) return "<section" + attributes + ">" + head + itemBody(record, item) + "</section>";
  return "<details" + attributes + (notScaling != 0 ? " open" : "") + "><summary>" + head + "</summary>" +
         itemBody(record, item) + "</details>";
}

}  // namespace

std::string htmlReport(const RunRecord& record) {
  // Already escaped by wideText, so it is inserted as it stands in the title, the header and the
  // open failure.
  const std::string provider = wideText(record.provider());
  std::string options;
  for (const std::wstring& option : record.options()) options += (options.empty() ? "" : " ") + wideText(option);

  std::size_t failedItems = 0;
  for (const ItemRecord& item : record.items()) failedItems += record.itemPassed(item) ? 0 : 1;
  // The verdict is the record's own and is not derived from the count. With failed items it reads
  // like "FAILED: 2 of 7 items"; a run that the record calls failed without any failed item shows
  // just "FAILED".
  const bool passed = record.passed();
  std::string verdict = passed ? "passed" : "FAILED";
  if (failedItems != 0) {
    verdict += ": " + std::to_string(failedItems) + " of " + std::to_string(record.items().size()) +
               (record.items().size() == 1 ? " item" : " items");
  }

  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Varnok report: " +
                     provider + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  // VARNOK_VERSION must be a string literal, because it is joined to its neighbours at compile
  // time.
  html += "<header><h1>Varnok report</h1><table class=\"run\">"
          "<tr><th>Provider</th><td id=\"provider\">" + provider + "</td></tr>"
          "<tr><th>Program</th><td id=\"program\">Varnok " VARNOK_VERSION "</td></tr>"
          "<tr><th>Started</th><td id=\"start\">" + utcTimestamp(record.startTime()) + "</td></tr>"
          "<tr><th>Options</th><td id=\"options\"><code>" + options + "</code></td></tr>"
          "<tr><th>Result</th><td id=\"verdict\" class=\"verdict " + std::string(passed ? "passed" : "failed") + "\">" +
          verdict + "</td></tr></table></header>\n<main>\n";

  // The summary: one row per item, linked to it.
  html += "<section id=\"summary\"><h2>Items</h2><table class=\"grid summary\"><tr><th>Item</th><th>Result</th>"
          "<th>Status</th><th>PKCS#11</th><th>First failure</th></tr>";
  // Numbers every item in record order, which gives the link its target; the loop that writes the
  // sections below has to count in the same way.
  std::size_t index = 0;
  for (const ItemRecord& item : record.items()) {
    const std::optional<FirstFailure> failure = record.firstFailure(item);
    const std::string result = failure ? "FAILED" : (item.ranNothing() ? "ran nothing" : "passed");
    html += "<tr" + std::string(failure ? " class=\"failed\"" : "") + "><td><a href=\"#item-" +
            std::to_string(index++) + "\">" + escaped(item.title) + "</a></td><td>" + result + "</td><td>" +
            (failure && failure->status ? escaped(statusName(*failure->status)) : "") + "</td><td><code>" +
            (failure ? escaped(failure->pkcs11) : "") + "</code></td><td>" +
            (failure ? "<code>" + escaped(failure->what) + "</code>" : "") + "</td></tr>";
  }
  html += "</table></section>\n";

  // The failures first, whole; then the rest, folded.
  std::string failures;
  // The next three sections are failures that belong to no item. They have no row in the summary
  // and come before the failed items.
  if (!record.providerOpened()) {
    failures += "<section class=\"item failed\" id=\"open-failure\" data-id=\"open\" data-title=\"Open provider\">"
                "<h3>Open provider</h3><span class=\"badge failed\">FAILED</span><p>Error during opening KSP '" +
                provider + "'. <code>NCryptOpenStorageProvider()</code> " + escaped(statusName(record.openStatus())) +
                " (<code>" + hexOf(record.openStatus()) + "</code>)</p></section>";
  }
  if (const std::optional<CutShortRecord>& cut = record.cutShortBy()) {
    failures += "<section class=\"item failed\" id=\"cut-short\" data-id=\"cutShort\" data-title=\"Run cut short\">"
                "<h3>Run cut short</h3><span class=\"badge failed\">FAILED</span><p>" + escaped(cut->text) +
                "</p></section>";
  }
  // Lines with status 0 are dropped, so successful calls outside the items leave no trace on the
  // page. The others are copied because statusLinesTable takes a vector of records.
  std::vector<StatusLineRecord> outside;
  for (const StatusLineRecord& line : record.otherStatusLines()) {
    if (line.status != 0) outside.push_back(line);
  }
  if (!outside.empty()) {
    failures += "<section class=\"item failed\" id=\"outside\" data-id=\"other\" data-title=\"Status lines outside "
                "the items\"><h3>Status lines outside the items</h3><span class=\"badge failed\">FAILED</span>" +
                statusLinesTable(outside) + "</section>";
  }
  std::string rest;
  // Starts again at 0 and advances for passed and failed items alike. Separate counting for the
  // two groups would send the summary's links to the wrong sections.
  index = 0;
  for (const ItemRecord& item : record.items()) {
    (record.itemPassed(item) ? rest : failures) += itemHtml(record, item, index++);
  }
  // The heading stays when there is nothing to list, and "None." tells the reader that the part is
  // empty and was not left out.
  html += "<section id=\"failures\"><h2>Failures</h2>" + (failures.empty() ? "<p>None.</p>" : failures) +
          "</section>\n";
  html += "<section id=\"passed\"><h2>Passed</h2>" + (rest.empty() ? "<p>None.</p>" : rest) + "</section>\n";
  return html + "</main>\n</body>\n</html>\n";
}

}  // namespace varnok
