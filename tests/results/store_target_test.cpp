// A store's URL: what is shown of it, what is refused, and the name of its place.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "results/store_target.hpp"

namespace qm462::results::test {
namespace {

TEST(StoreTargets, PasswordsAreNeverShown)
{
    struct Case {
        const char* text;
        Backend backend;
        const char* shown;
    };
    const Case cases[] = {
        {"results.sqlite", Backend::Sqlite, "results.sqlite"},
        {"postgres-results.sqlite", Backend::Sqlite, "postgres-results.sqlite"},
        {"postgresql://line.example/qm", Backend::Postgres, "postgresql://line.example/qm"},
        {"postgresql://bench:s3cret@line.example:5433/qm", Backend::Postgres,
         "postgresql://bench:***@line.example:5433/qm"},
        {"postgres://bench:p%40ss@h/qm", Backend::Postgres, "postgres://bench:***@h/qm"},
        {"postgresql://bench@h/qm?sslmode=require&password=s3cret", Backend::Postgres,
         "postgresql://bench@h/qm?sslmode=require&password=***"},
        {"postgresql://b:pa:ss%25@h/qm", Backend::Postgres, "postgresql://b:***@h/qm"},
    };
    for (const Case& c : cases) {
        const StoreTarget target = ParseStoreTarget(c.text);
        EXPECT_EQ(target.backend, c.backend) << c.text;
        EXPECT_EQ(target.shown, c.shown) << c.text;
    }
    // As written, as libpq reads it, and wherever a URL is quoted whole, whatever its password.
    const StoreTarget target = ParseStoreTarget("postgres://bench:p%40ss@h/qm?password=an%3Fother");
    EXPECT_EQ(Redact("p@ss, p%40ss, an?other; \"postgresql://x:Other%2Fpw@h/q\" refused", target.secrets),
              "***, ***, ***; \"postgresql://x:***@h/q\" refused");
}

TEST(StoreTargets, AURLWhosePasswordCannotBeToldApartIsRefused)
{
    const char* refused[] = {
        "postgresql://bench:Wr0ng?Secret66@127.0.0.1/qm",  // ? before @
        "postgresql://bench:Wr0ng/Secret66@127.0.0.1/qm",  // /
        "postgresql://bench:Wr0ng#Secret66@127.0.0.1/qm",  // #
        "postgresql://bench:Wr0ng@Secret66@127.0.0.1/qm",  // two @
        "postgres://bench:Wr0ng@Secret66@127.0.0.1/qm?x=1",
        "postgresql://bench:Wr0ng%zzSecret66@127.0.0.1/qm",  // a % libpq cannot read
        "postgresql://bench:Wr0ng%00Secret66@127.0.0.1/qm",
    };
    for (const char* url : refused) {
        try {
            ParseStoreTarget(url);
            ADD_FAILURE() << "taken: " << url;
        } catch (const StoreTargetError& error) {
            const std::string message = error.what();
            for (const char* part : {"Wr0ng", "Secret66", "Secret", "zz"}) {
                EXPECT_EQ(message.find(part), std::string::npos) << message;
            }
            EXPECT_NE(message.find("%"), std::string::npos) << message;
        }
    }
}

// A variable set for one test, as it was again after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(StoreTargets, APlaceIsNamedWithoutThePassword)
{
    const ScopedEnv host("PGHOST", "db.example");
    const ScopedEnv port("PGPORT", "5433");
    const ScopedEnv user("PGUSER", "bench");
    const ScopedEnv database("PGDATABASE", nullptr);
    struct Case {
        const char* text;
        const char* place;
    };
    const Case cases[] = {
        {"postgresql://owner:s3cret@line-db:6000/qm462", "postgresql-owner@line-db-6000-qm462"},
        {"postgresql://line-db/qm462?user=u2&password=s3cret", "postgresql-u2@line-db-5433-qm462"},
        {"postgresql:///commissioning", "postgresql-bench@db.example-5433-commissioning"},
        {"postgresql://", "postgresql-bench@db.example-5433-bench"},
        {"postgresql://b@%2Fvar%2Frun%2Fpostgresql/q", "postgresql-b@%2Fvar%2Frun%2Fpostgresql-5433-q"},
        {"postgresql://b@[::1]:7/q", "postgresql-b@%3A%3A1-7-q"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseStoreTarget(c.text).place, c.place) << c.text;
    }
    EXPECT_EQ(ParseStoreTarget("/srv/qm/../qm/results.sqlite").place, "/srv/qm/results.sqlite");
    EXPECT_LE(ParseStoreTarget("postgresql:///" + std::string(300, 'd')).place.size(), 200u);
    EXPECT_NE(ParseStoreTarget("postgresql:///" + std::string(300, 'd') + "1").place,
              ParseStoreTarget("postgresql:///" + std::string(300, 'd') + "2").place);
}

}  // namespace
}  // namespace qm462::results::test
