// Every program in build/bin answers --help (exit 0, its usage on standard
// output) and --version (exit 0, "<name> <major>.").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qvlua/run_qvlua.h"

// Runs every program this build defines a QV_HAS_ macro for, first with --version and then with
// --help, in a temporary directory.
TEST(Programs, AnswerHelpAndVersion) {
    std::vector<std::string> programs = {
#ifdef QV_HAS_qvhost
        "qvhost",
#endif
#ifdef QV_HAS_qvlua
        "qvlua",
#endif
#ifdef QV_HAS_qvctl
        "qvctl",
#endif
#ifdef QV_HAS_qvmqtt
        "qvmqtt",
#endif
#ifdef QV_HAS_xkvsim
        "xkvsim",
#endif
#ifdef QV_HAS_modbussim
        "modbussim",
#endif
#ifdef QV_HAS_arcnetsim
        "arcnetsim",
#endif
#ifdef QV_HAS_dnetsim
        "dnetsim",
#endif
#ifdef QV_HAS_zrbxsim
        "zrbxsim",
#endif
#ifdef QV_HAS_skv5sim
        "skv5sim",
#endif
    };
    qvtest::TempDir dir;
    for (const std::string& p : programs) {
        const std::string path = std::string(QV_BIN_DIR) + "/" + p;
        auto version = qvtest::run_program(dir, {path, "--version"});
        EXPECT_EQ(version.status, 0) << p;
        // rfind at position 0 is a prefix test: the output must start with the name, a space and
        // major version 1.
        EXPECT_EQ(version.out.rfind(p + " 1.", 0), 0u) << p << ": " << version.out;
        auto help = qvtest::run_program(dir, {path, "--help"});
        EXPECT_EQ(help.status, 0) << p;
        // "sage" matches both "usage: qvctl" and "Usage: qvlua", so either capitalisation of the
        // usage line passes.
        EXPECT_NE(help.out.find("sage"), std::string::npos) << p << ": " << help.out;
    }
}
