// The fleet's crashes as one self-contained HTML page: inline style, an
// inline SVG timeline, no script and nothing fetched from elsewhere.
#include <algorithm>
#include <cstdio>

#include "fleet.h"

namespace mortix_tool {

namespace {

// Must not exceed the number of entries in kColours, which timeline indexes with the same i.
constexpr size_t kTimelineSignatures = 5;
constexpr int64_t kTimelineHours = 14 * 24; // the last two weeks at most
constexpr const char *kColours[] = {"#c0392b", "#2471a3", "#229954", "#b9770e", "#7d3c98"};

// Covers both quotes as well as the angle brackets, so the result fits element text and quoted
// attributes. Working one character at a time keeps its own output from being escaped again: "a<b
// & c" becomes "a&lt;b &amp; c". Text taken from crash entries has to pass through here before it
// joins the page.
std::string esc(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string num(uint64_t n) { return std::to_string(n); }

// Returns finished HTML with the items already escaped; passing it through esc again would show
// the entities as text. An empty set gives a dash, so the table cell is not blank.
std::string joined(const std::set<std::string> &items)
{
    std::string s;
    for (const std::string &i : items)
        s += (s.empty() ? "" : ", ") + esc(i);
    return s.empty() ? "&mdash;" : s;
}

// Put into the page as it stands, without esc. The class names have to match those that timeline
// and html write, such as td.n for right-aligned numbers.
const char *kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:12px;max-width:1200px;color:#222;background:#fff}
h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.15em;margin:1.2em 0 .4em}
p.meta{color:#555;margin:.2em 0 .8em}
.wrap{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;width:100%;font-size:.92em}
th,td{text-align:left;padding:4px 6px;border-bottom:1px solid #ddd;vertical-align:top}
th{background:#f3f3f3}td.n{text-align:right;font-variant-numeric:tabular-nums}
td.sig,code,pre{font-family:ui-monospace,monospace;word-break:break-all}
section.group{border:1px solid #ccc;border-radius:6px;margin:10px 0;padding:6px 8px}
section.group h3{font-size:1em;margin:.2em 0;word-break:break-all;font-family:ui-monospace,monospace}
pre{background:#f7f7f7;padding:6px;margin:4px 0;white-space:pre-wrap;font-size:.85em}
svg{width:100%;height:auto;max-width:900px;display:block}
.legend span{display:inline-block;margin-right:10px;font-size:.85em;word-break:break-all}
.legend i{display:inline-block;width:10px;height:10px;margin-right:4px}
@media (max-width:600px){body{padding:6px}table{font-size:.8em}th,td{padding:3px}}
)";

// Takes the groups in the order of Fleet::groups and draws only the first ones, so the caller's
// sorting decides which signatures appear.
std::string timeline(const std::vector<const FleetGroup *> &groups)
{
    const size_t shown = std::min(groups.size(), kTimelineSignatures);
    if (shown == 0)
        return "<p>No crashes.</p>\n";
    // The bounds start reversed so that the first hour seen sets both. At least one is always
    // seen: add creates a group and counts its first hour in the same call.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < shown; ++i)
        for (const auto &kv : groups[i]->per_hour) {
            lo = std::min(lo, kv.first);
            hi = std::max(hi, kv.first);
        }
    // Keeps the newest 336 hours: with hi = 1000 and lo = 100, lo becomes 665, and 665 to 1000 is
    // 336 hours counting both ends.
    lo = std::max(lo, hi - kTimelineHours + 1);
    const int64_t hours = hi - lo + 1;
    // Starting at 1 rules out a division by zero in y. Only hours inside the window count, so an
    // older spike does not flatten the curves that are drawn.
    uint64_t peak = 1;
    for (size_t i = 0; i < shown; ++i)
        for (const auto &kv : groups[i]->per_hour)
            if (kv.first >= lo)
                peak = std::max(peak, kv.second);
    // These match the viewBox below; the left and bottom margins leave room for the axis labels.
    const double w = 800, h = 200, left = 40, bottom = 20;
    // n points have n - 1 gaps: 336 hours give 750 / 335, about 2.24 units each. A single hour has
    // no gap, so the step is 0 and x returns the left edge.
    const double step = hours > 1 ? (w - left - 10) / static_cast<double>(hours - 1) : 0;
    auto x = [&](int64_t hour) { return left + static_cast<double>(hour - lo) * step; };
    // SVG counts y downwards, hence the subtraction: 0 crashes lie on the axis at 180 and the peak
    // at 10. With a peak of 4, 2 crashes land at 95.
    auto y = [&](uint64_t n) { return (h - bottom) - (h - bottom - 10) * static_cast<double>(n) / static_cast<double>(peak); };
    // Holds one formatted piece at a time; the longest, the two axis lines, takes about 110 bytes.
    // Signatures have no length limit, so they are appended to the string directly.
    char buf[160];
    std::string s = "<svg viewBox=\"0 0 800 200\" role=\"img\" "
                    "aria-label=\"crashes per hour\">\n";
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#999\"/>"
                  "<line x1=\"%g\" y1=\"10\" x2=\"%g\" y2=\"%g\" stroke=\"#999\"/>\n",
                  left, h - bottom, w - 10, h - bottom, left, left, h - bottom);
    s += buf;
    std::snprintf(buf, sizeof buf,
                  "<text x=\"4\" y=\"16\" font-size=\"14\">%llu</text>"
                  "<text x=\"4\" y=\"%g\" font-size=\"14\">0</text>\n",
                  static_cast<unsigned long long>(peak), h - bottom);
    s += buf;
    // Multiplying by the microseconds in an hour undoes the division in Fleet::add, so the labels
    // show the start of the first and last hour.
    s += "<text x=\"" + std::to_string(static_cast<int>(left)) + "\" y=\"195\" font-size=\"14\">" +
         esc(fleet_time(lo * 3600000000)) + "</text>";
    s += "<text x=\"790\" y=\"195\" font-size=\"14\" text-anchor=\"end\">" +
         esc(fleet_time(hi * 3600000000)) + "</text>\n";
    for (size_t i = 0; i < shown; ++i) {
        std::string points;
        // Walks every hour, not just the stored ones, so that quiet hours drop to 0 instead of
        // being bridged by a straight line between two busy ones.
        for (int64_t hour = lo; hour <= hi; ++hour) {
            const auto it = groups[i]->per_hour.find(hour);
            std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x(hour),
                          y(it == groups[i]->per_hour.end() ? 0 : it->second));
            points += buf;
        }
        s += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + std::string(kColours[i]) +
             "\" points=\"" + points + "\"/>\n";
        if (hours == 1) { // one hour: a dot, since a line needs two
            const auto it = groups[i]->per_hour.find(lo);
            // All dots share the same hour, so each is moved 20 units to the right of the one
            // before; otherwise equal counts would hide each other. The third dot stands at x =
            // 80.
            std::snprintf(buf, sizeof buf, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n",
                          x(lo) + 20.0 * static_cast<double>(i), y(it == groups[i]->per_hour.end() ? 0 : it->second),
                          kColours[i]);
            s += buf;
        }
    }
    s += "</svg>\n<p class=\"legend\">";
    // The same index picks the colour as for the curves, which is what ties a legend entry to its
    // line.
    for (size_t i = 0; i < shown; ++i)
        s += "<span><i style=\"background:" + std::string(kColours[i]) + "\"></i>" +
             esc(groups[i]->signature) + "</span>";
    s += "</p>\n";
    return s;
}

} // namespace

// Builds the page from one sorted list of groups, so the timeline, the table and the sections
// agree in order. timeline and joined hand back ready HTML and are added as they are; names,
// frames and reasons go through esc.
std::string Fleet::html() const
{
    const auto gs = groups();
    const auto ds = devices();
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>Fleet crashes</title>\n<style>" +
                    std::string(kStyle) + "</style></head><body>\n";
    s += "<h1>Fleet crashes</h1>\n<p class=\"meta\">" + esc(totals()) + ".</p>\n";

    s += "<h2>Crashes per hour, top signatures</h2>\n" + timeline(gs);

    s += "<h2>Signatures</h2>\n<div class=\"wrap\"><table id=\"signatures\"><thead><tr>"
         "<th>Signature</th><th>Devices</th><th>Crashes</th><th>Last seen</th></tr></thead><tbody>\n";
    for (const FleetGroup *g : gs)
        s += "<tr class=\"signature\"><td class=\"sig\">" + esc(g->signature) + "</td><td class=\"n\">" +
             num(g->devices.size()) + "</td><td class=\"n\">" + num(g->crashes) + "</td><td>" +
             esc(fleet_time(g->last_us)) + "</td></tr>\n";
    s += "</tbody></table></div>\n";

    for (const FleetGroup *g : gs) {
        s += "<section class=\"group\"><h3>" + esc(g->signature) + "</h3>\n<div class=\"wrap\"><table>"
             "<tr><th>Devices</th><td class=\"n\">" + num(g->devices.size()) + "</td></tr>"
             "<tr><th>Crashes</th><td class=\"n\">" + num(g->crashes) + "</td></tr>"
             "<tr><th>First seen</th><td>" + esc(fleet_time(g->first_us)) + "</td></tr>"
             "<tr><th>Last seen</th><td>" + esc(fleet_time(g->last_us)) + "</td></tr>"
             "<tr><th>Executables</th><td><code>" + joined(g->exes) + "</code></td></tr>"
             "<tr><th>Build-ids</th><td><code>" + joined(g->build_ids) + "</code></td></tr>"
             "</table></div>\n";
        // A group whose entries carried no backtrace gets no empty box.
        if (!g->frames.empty()) {
            s += "<pre>";
            // The newline after each frame is kept visible by the pre element.
            for (const std::string &f : g->frames)
                s += esc(f) + "\n";
            s += "</pre>\n";
        }
        s += "</section>\n";
    }

    s += "<h2>Devices</h2>\n<div class=\"wrap\"><table id=\"devices\"><thead><tr><th>Host</th>"
         "<th>Machine id</th><th>Crashes</th><th>Signatures</th><th>Last seen</th></tr></thead><tbody>\n";
    // The machine id cell stays empty for a device known only by its host name.
    for (const FleetDevice *d : ds)
        s += "<tr class=\"device\"><td>" + esc(d->hostname) + "</td><td><code>" + esc(d->machine_id) +
             "</code></td><td class=\"n\">" + num(d->crashes) + "</td><td class=\"n\">" +
             num(d->signatures.size()) + "</td><td>" + esc(fleet_time(d->last_us)) + "</td></tr>\n";
    s += "</tbody></table></div>\n";

    // Lists only the stored examples; the full number of bad entries is in the totals line at the
    // top.
    if (!bad_examples_.empty()) {
        s += "<h2>Bad entries</h2>\n<ul>\n";
        for (const auto &b : bad_examples_)
            s += "<li><code>" + esc(b.first) + "</code>: " + esc(b.second) + "</li>\n";
        s += "</ul>\n";
    }
    s += "</body></html>\n";
    return s;
}

} // namespace mortix_tool
