// The HTML report: unit texts stay text, and each unit's verdict, values and
// charts are there.

#include <gtest/gtest.h>

#include "tests/watch/session_fixture.hpp"
#include "watch/html_report.hpp"

namespace qm462::watch {
namespace {

using namespace test;

// Each of the five markup characters becomes an entity, the single quote as the numeric &#39;.
// UTF-8 bytes and plain text pass through unchanged.
TEST(HtmlEscaped, EveryMarkupCharacterBecomesAnEntity)
{
    EXPECT_EQ(HtmlEscaped("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
    EXPECT_EQ(HtmlEscaped("a&b \"q\" 'p'"), "a&amp;b &quot;q&quot; &#39;p&#39;");
    EXPECT_EQ(HtmlEscaped("\xC3\xA9 plain"), "\xC3\xA9 plain");
}

// One unit with a one-report window and a min-rssi of -50 on channel 1 gets a hostile serial and
// hostile multipath and stereo texts. The page may hold no live <script or <img, only their
// escaped forms. The reading of -60 must still show as FAIL, with the limit and the value that
// missed it.
TEST(HtmlReport, UnitTextsAreEscapedWhereverTheyLand)
{
    TestRules rules;
    rules.window = 1;
    rules.limits.channels[0].minRssi = -50;
    UnitSession unit(Unit(), rules, At(0));
    const std::wstring hostile = L"<script>alert(1)</script>";
    unit.OnInfo(Info(hostile), At(0.1));
    unit.OnFrequencies(Freq(), At(0.2));
    QualityReport report = Quality(1, 1, -60);
    // The leading quote and angle bracket would close an attribute and open a tag if they were
    // written unescaped.
    report.channels[0].multipath = {L"\"><img src=x onerror=alert(2)>", true};
    report.channels[0].stereo = {L"'&'", true};
    unit.OnQuality(report, At(1));
    const std::vector<UnitSession> units{unit};

    const std::string page = HtmlReport(units, {});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("SN &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
    EXPECT_NE(page.find("&#39;&amp;&#39;"), std::string::npos);
    EXPECT_NE(page.find("class=\"FAIL\""), std::string::npos);
    EXPECT_NE(page.find("min-rssi -50: -60"), std::string::npos) << "the missed limit with its value";
}

TEST(HtmlReport, OneChartPerChannelWithTheLimitDrawn)
{
    TestRules rules;
    rules.window = 2;
    rules.limits.channels[1].minSnr = 25;
    UnitSession unit(Unit(), rules, At(0));
    unit.OnInfo(Info(), At(0.1));
    for (int n = 1; n <= 5; ++n) {
        // std::min(n, 2) fills the two-report window at the second report and keeps it at 2 of 2
        // after that. RSSI runs from -41 to -45 with no RSSI limit set, and SNR 30 meets min-snr
        // 25, so the unit passes.
        unit.OnQuality(Quality(std::min(n, 2), 2, -40 - n, 30), At(n));
    }
    const std::vector<UnitSession> units{unit};
    const std::string page = HtmlReport(units, {});

    std::size_t charts = 0;
    // Searching again from at + 1 finds each svg element once, and charts counts them in page
    // order.
    for (std::size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) {
        ++charts;
        const std::string svg = page.substr(at, page.find("</svg>", at) - at);
        // The test counts one comma per point, so four lines of five points give 20 commas.
        EXPECT_EQ(std::count(svg.begin(), svg.end(), ','), 4 * 5) << "four lines of five points: " << svg;
        // Only channel 2 has a limit, so only the second chart may carry its label.
        EXPECT_EQ(svg.find("min-snr 25") != std::string::npos, charts == 2) << "chart " << charts;
    }
    EXPECT_EQ(charts, static_cast<std::size_t>(kChannelCount));
    EXPECT_NE(page.find("class=\"PASS\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace qm462::watch

namespace qm462::watch {
namespace {

// A run of hours keeps a bounded chart that still spans the whole run.
TEST(SampleSeries, StaysBoundedAndSpansTheWholeRun)
{
    // Ten thousand reports must leave between half of kMostPoints and kMostPoints points. The
    // points must start at the first report, end close to the last one and keep one fixed spacing,
    // so thinning keeps an even grid over the whole run.
    SampleSeries series;
    constexpr int kReports = 10000;
    for (int n = 0; n < kReports; ++n) {
        const double mean = n;
        series.Add({static_cast<double>(n), n, mean, -n, -mean});
    }
    const auto& points = series.Points();
    EXPECT_LE(points.size(), SampleSeries::kMostPoints);
    EXPECT_GE(points.size(), SampleSeries::kMostPoints / 2);
    EXPECT_EQ(points.front().seconds, 0);
    // The last point may trail the final report by at most two spacings, where a spacing is
    // kReports divided by the point count. With 500 points, for example, the spacing is 20 and the
    // last point must be at 9959 or later.
    EXPECT_GE(points.back().seconds, kReports - 1 - static_cast<double>(kReports) / points.size() * 2);
    for (std::size_t i = 1; i < points.size(); ++i) {
        ASSERT_LT(points[i - 1].seconds, points[i].seconds);
        ASSERT_EQ(points[i].seconds - points[i - 1].seconds, points[1].seconds - points[0].seconds)
            << "evenly thinned at " << i;
    }
}

}  // namespace
}  // namespace qm462::watch
