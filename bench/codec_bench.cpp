// Receive-side reading of one typical quality report: the kind, the
// identifier, the six lists split into channel items, and the conversions.
#include <benchmark/benchmark.h>

#include "codec/json_field.hpp"
#include "codec/value_text.hpp"

namespace {

// A quality report in the unit's JSON form with four channels in each list. The numeric lists and
// the stereo strings are all split by the same call.
const std::wstring kReport =
    LR"({"msg":"fm_quality","msg_id":123456,"rssi":[-40,-52,-61,-75],"snr":[30,28,25,20],)"
    LR"("multipath":[1,2,3,4],"valid":[1,1,1,0],"pilot":[1,0,1,1],"stereo":["on","off","on","on"]})";

// Each iteration reads the kind and the id, converts every rssi and snr item through ReadInteger
// and FormatInteger, and only splits the other four lists. DoNotOptimize keeps each result from
// being discarded.
void QualityReportReading(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm462::GetJsonField(kReport, L"msg"));
        benchmark::DoNotOptimize(qm462::ReadInteger(qm462::GetJsonField(kReport, L"msg_id")));
        for (const wchar_t* key : {L"rssi", L"snr"}) {
            for (const std::wstring& item : qm462::SplitChannelList(qm462::GetJsonField(kReport, key))) {
                benchmark::DoNotOptimize(qm462::FormatInteger(qm462::ReadInteger(item)));
            }
        }
        for (const wchar_t* key : {L"multipath", L"valid", L"pilot", L"stereo"}) {
            benchmark::DoNotOptimize(qm462::SplitChannelList(qm462::GetJsonField(kReport, key)));
        }
    }
}
BENCHMARK(QualityReportReading);

// Each frequency item is divided by 1000 before formatting, so 98500 becomes 98.5 and is then
// written with one decimal.
void FrequencyReading(benchmark::State& state)
{
    const std::wstring reply = LR"({"msg":"fm_freq","msg_id":7,"freq":[98500,87500,104300,108000]})";
    for (auto _ : state) {
        for (const std::wstring& item : qm462::SplitChannelList(qm462::GetJsonField(reply, L"freq"))) {
            benchmark::DoNotOptimize(qm462::FormatOneDecimal(qm462::ReadNumber(item) / 1000.0));
        }
    }
}
BENCHMARK(FrequencyReading);

}  // namespace
