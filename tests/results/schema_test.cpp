// Ranges the schema holds the same on both backends.

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

class SchemaTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override { QM462_NEED_BACKEND(GetParam()); }
};

TEST_P(SchemaTest, ASampleOfARunFollowedForAYearKeepsItsOffset)
{
    FreshStore fresh(GetParam());
    auto store = fresh.Open();
    RunBatch run = WholeRun(1, "QM-1", UtcTime{sys_days{year{2026} / 1 / 1}}, Outcome::Pass, 1);
    constexpr std::int64_t kYearMs = 366LL * 86'400'000;  // past 2^31
    run.samples.front().offsetMs = kYearMs;
    store->Write(run);
    std::vector<std::int64_t> offsets;
    store->ForEachSample({}, [&](const Sample& sample) { offsets.push_back(sample.offsetMs); });
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets.front(), kYearMs);
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
}  // namespace qm462::results::test
