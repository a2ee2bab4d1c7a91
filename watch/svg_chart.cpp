/*
 * Draws one channel's SampleSeries as inline SVG. Scale fixes the time axis from the first to the
 * last point and the value axis from every RSSI and SNR sample and mean plus any set limit, padded
 * by 2. Axes, Series and LimitLine map through it to pixel positions and build markup with a
 * fixed-buffer snprintf helper. Plot layers the grid, four polylines and the limit lines, and
 * ChannelChart wraps them in a figure with its caption.
 */
#include "watch/svg_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace qm462::watch {
namespace {

// Must match the width, height and viewBox written in ChannelChart's svg element.
constexpr double kWidth = 380, kHeight = 190;
constexpr double kLeft = 34, kRight = 8, kTop = 10, kBottom = 22;  // room for the axis labels
// A few points get a dot each, so that even a single report shows.
constexpr std::size_t kMostDots = 120;

using Value = std::function<double(const SamplePoint&)>;

// Maps seconds and values to the plot area, with the values' range padded.
class Scale {
public:
    Scale(const std::vector<SamplePoint>& points, const ChannelLimits& limits)
        : m_t0(points.front().seconds), m_t1(std::max(points.back().seconds, m_t0 + 1))
    {
        // Starts from a real value rather than zero, so a range lying wholly below zero is not
        // stretched up to zero.
        m_low = m_high = points.front().rssiSample;
        for (const SamplePoint& p : points) {
            for (const double v : {double(p.rssiSample), p.rssiMean, double(p.snrSample), p.snrMean}) {
                Widen(v);
            }
        }
        for (const auto& limit : {limits.minRssi, limits.minSnr}) {
            if (limit) {
                Widen(*limit);
            }
        }
        // The padding also keeps the span nonzero when every value is equal; e.g. all at -60 gives
        // -62 to -58.
        m_low -= 2;
        m_high += 2;
    }

    double X(double seconds) const { return kLeft + (seconds - m_t0) / (m_t1 - m_t0) * (kWidth - kLeft - kRight); }
    // Higher values get a smaller y because SVG's y grows downward.
    double Y(double value) const { return kTop + (m_high - value) / (m_high - m_low) * (kHeight - kTop - kBottom); }
    double Low() const { return m_low; }
    double High() const { return m_high; }
    double Span() const { return m_t1 - m_t0; }

private:
    void Widen(double v)
    {
        m_low = std::min(m_low, v);
        m_high = std::max(m_high, v);
    }

    double m_t0, m_t1;
    double m_low = 0, m_high = 0;
};

// snprintf truncates output to the 256-byte buffer and always ends it with a terminator.
template <typename... Args>
std::string Format(const char* format, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Series(const std::vector<SamplePoint>& points, const Scale& scale, const Value& value, const char* color,
                   double width)
{
    std::string out = Format(R"(<polyline fill="none" stroke="%s" stroke-width="%.1f" points=")", color, width);
    for (const SamplePoint& p : points) {
        out += Format("%.1f,%.1f ", scale.X(p.seconds), scale.Y(value(p)));
    }
    out += "\"/>";
    // The size test sits in the loop condition, so dots are drawn only when the whole series has
    // at most kMostDots points.
    for (std::size_t i = 0; points.size() <= kMostDots && i < points.size(); ++i) {
        out += Format(R"(<circle cx="%.1f" cy="%.1f" r="%.1f" fill="%s"/>)", scale.X(points[i].seconds),
                      scale.Y(value(points[i])), width + 0.5, color);
    }
    return out;
}

std::string LimitLine(const Scale& scale, double value, const char* color, const char* name)
{
    const double y = scale.Y(value);
    return Format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s" stroke-dasharray="5 3"/>)", kLeft,
                  kWidth - kRight, y, y, color) +
           Format(R"(<text x="%.1f" y="%.1f">%s %s</text>)", kLeft + 4, y - 3, name, NumberText(value).c_str());
}

// Grid lines every 10 units, labelled on the left; the time span below.
std::string Axes(const Scale& scale)
{
    std::string out;
    // The first grid line is the smallest multiple of 10 not below Low; e.g. Low -72.5 gives lines
    // at -70, -60 and so on up to High.
    for (double v = std::ceil(scale.Low() / 10) * 10; v <= scale.High(); v += 10) {
        const double y = scale.Y(v);
        out +=
            Format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#eee"/>)", kLeft, kWidth - kRight, y, y) +
            Format(R"(<text x="2" y="%.1f">%s</text>)", y + 3, NumberText(v).c_str());
    }
    // The time labels show the span, so the axis reads from 0 s whatever the first point's
    // seconds.
    return out + Format(R"(<text x="%.1f" y="186">0 s</text><text x="%.1f" y="186">%.1f s</text>)", kLeft,
                        kWidth - kRight - 40, scale.Span());
}

std::string Plot(const std::vector<SamplePoint>& points, const ChannelLimits& limits)
{
    // Scale needs a first and a last point, so an empty series gets only a note.
    if (points.empty()) {
        return R"(<text x="120" y="95">no quality report</text>)";
    }
    const Scale scale(points, limits);
    std::string out = Axes(scale);
    // Each quantity's thin samples are drawn before its thick mean, so the mean lies on top of
    // them.
    out += Series(
        points, scale, [](const SamplePoint& p) { return p.rssiSample; }, "#9ec5ea", 1);
    out += Series(
        points, scale, [](const SamplePoint& p) { return p.rssiMean; }, "#1f5fa8", 2.5);
    out += Series(
        points, scale, [](const SamplePoint& p) { return p.snrSample; }, "#f3c48b", 1);
    out += Series(
        points, scale, [](const SamplePoint& p) { return p.snrMean; }, "#c25e00", 2.5);
    if (limits.minRssi) {
        out += LimitLine(scale, *limits.minRssi, "#1f5fa8", "min-rssi");
    }
    if (limits.minSnr) {
        out += LimitLine(scale, *limits.minSnr, "#c25e00", "min-snr");
    }
    return out;
}

}  // namespace

// The channel number appears only in the caption.
std::string ChannelChart(const SampleSeries& series, const ChannelLimits& limits, int channel)
{
    return R"(<figure><svg xmlns="http://www.w3.org/2000/svg" width="380" height="190" viewBox="0 0 380 190" )"
           R"(role="img"><rect x="0" y="0" width="380" height="190" fill="#fff" stroke="#ddd"/>)" +
           Plot(series.Points(), limits) + "</svg><figcaption>Channel " + std::to_string(channel) +
           ": RSSI (blue) and SNR (orange), samples thin, means thick, limits dashed</figcaption></figure>";
}

}  // namespace qm462::watch
