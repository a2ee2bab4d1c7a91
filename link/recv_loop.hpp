#pragma once
// The receive thread of a tuner link: takes the unit's datagrams,
// acknowledges them and hands them to the reply handlers.

#include <string>

namespace qm462 {

class TunerLink;

// Thread entry: runs RecvLoop until the link's stop signal.
void RecvThread(TunerLink* link);
void RecvLoop(TunerLink& link);

// Reply handlers, on the receive thread after the acknowledgement.
void HandleDevInfo(TunerLink& link, const std::wstring& text);
void HandleFreq(TunerLink& link, const std::wstring& text);
void HandleQualityReport(TunerLink& link, const std::wstring& text);

}  // namespace qm462
