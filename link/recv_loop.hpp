#pragma once
// The receive thread of a tuner link: takes the unit's datagrams,
// acknowledges them and hands them to the reply handlers.

#include <cstdint>
#include <span>
#include <string>

namespace qm462 {

class TunerLink;

// Thread entry: runs RecvLoop until the link's stop signal.
void RecvThread(TunerLink* link);
void RecvLoop(TunerLink& link);
// One datagram accepted from the unit at `unit`: acknowledged (unless it is
// the unit's own "ack") and handed to the handler of its kind.
void HandleDatagram(TunerLink& link, std::span<const char> bytes, std::uint32_t unit);

// Reply handlers, on the receive thread after the acknowledgement.
void HandleDevInfo(TunerLink& link, const std::wstring& text);
void HandleFreq(TunerLink& link, const std::wstring& text);
void HandleQualityReport(TunerLink& link, const std::wstring& text);

}  // namespace qm462
