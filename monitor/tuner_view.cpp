/*
 * Turns the link's replies into the pane's screen texts and passes them to the GUI thread, and
 * supplies the readers of the pane's edit fields and its message box texts. Reply handlers run on
 * the receive thread and write into one pending view under m_lock. RepliesTaken turns the changes
 * since the last notice into at most one ViewChanged call until the pane's TakeView clears the
 * outstanding flag. TakeView copies the whole view, so the pane always sees the latest values
 * together.
 */
#include "monitor/tuner_view.hpp"

#include "codec/firmware.hpp"
#include "codec/value_text.hpp"
#include "link/tuner_link.hpp"
#include "platform/udp_socket.hpp"

namespace qm462 {

std::optional<std::uint32_t> ReadAddressField(std::wstring_view text)
{
    std::uint32_t address = 0;
    if (!platform::ParseIpv4(text, address)) {
        return std::nullopt;
    }
    return address;
}

std::int32_t ReadWindowField(std::wstring_view text) { return ReadInteger(text); }

std::wstring WindowWarning()
{
    return L"Incorrect window. Must be " + FormatInteger(kMinWindow) + L" ... " + FormatInteger(kMaxWindow) + L".";
}

std::wstring SocketErrorText(int errorCode) { return L"UDP_socket() error: " + FormatInteger(errorCode) + L"\n"; }

PaneView TunerView::TakeView()
{
    const std::lock_guard lock(m_lock);
    // Cleared under the same lock as the copy: a change made before this point is in the copy, and
    // one made after it gives a new notice.
    m_bNoticeOutstanding = false;
    return m_pending;
}

void TunerView::UnitInfoReceived(const UnitInfo& info)
{
    // Built before the lock is taken, so the lock is held only for the two moves.
    std::wstring serial = L"SN: " + info.unitId;
    std::wstring firmware = FirmwareLine(info.firmwareCode);
    const std::lock_guard lock(m_lock);
    m_pending.serialLine = std::move(serial);
    m_pending.firmwareLine = std::move(firmware);
    m_bChanged = true;
}

void TunerView::FrequenciesReceived(const Frequencies& frequencies)
{
    const std::lock_guard lock(m_lock);
    for (int channel = 0; channel < kChannelCount; ++channel) {
        // Index 0 is channel 1, as in PaneView.channels.
        m_pending.channels[channel][Field::Freq] = FormatMegahertz(frequencies.kilohertz[channel].value);
    }
    m_bChanged = true;
}

void TunerView::QualityReceived(const QualityReport& report)
{
    const std::lock_guard lock(m_lock);
    for (int channel = 0; channel < kChannelCount; ++channel) {
        const ChannelQuality& q = report.channels[channel];
        ChannelView& shown = m_pending.channels[channel];
        shown[Field::Rssi] = FormatInteger(q.rssiMean);
        shown[Field::Snr] = FormatInteger(q.snrMean);
        shown[Field::Multipath] = q.multipath.text;
        shown[Field::Valid] = q.valid.text;
        shown[Field::Pilot] = q.pilot.text;
        shown[Field::Stereo] = q.stereo.text;
        // Only the flag is stored; the pane turns it into the ">RSSI<" and ">SNR<" labels.
        shown.windowFull = q.windowFull;
    }
    m_bChanged = true;
}

void TunerView::AddressSet(std::uint32_t /*address*/)
{
    const std::lock_guard lock(m_lock);
    m_pending.serialLine.clear();
    m_pending.firmwareLine.clear();
}

void TunerView::WindowsReset(std::int32_t /*length*/)
{
    // The pending labels follow the flags, so the next view the pane takes
    // shows the plain labels.
    const std::lock_guard lock(m_lock);
    for (ChannelView& channel : m_pending.channels) {
        channel.windowFull = false;
    }
}

void TunerView::RepliesTaken()
{
    {
        const std::lock_guard lock(m_lock);
        // No reply changed the view since the last notice: nothing to tell.
        if (!m_bChanged) {
            return;
        }
        m_bChanged = false;
        if (m_bNoticeOutstanding) {
            return;  // the pane takes these changes with the view it was told of
        }
        // Set before the call and outside the lock, so a second batch arriving meanwhile does not
        // notify twice.
        m_bNoticeOutstanding = true;
    }
    // Called without the lock, as m_lock's rule requires; a failed post resets the flag so the
    // pane is not left waiting forever.
    if (!m_owner.ViewChanged()) {
        const std::lock_guard lock(m_lock);
        m_bNoticeOutstanding = false;  // the next change tries again
    }
}

}  // namespace qm462
