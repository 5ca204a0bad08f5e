// The Janus every test of a program shares: started once, inside the program's own private
// network, before the first test; stopped after the last.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "JanusServer.h"

class JanusTestEnvironment : public ::testing::Environment
{
public:
    static JanusTestEnvironment& get()
    {
        static JanusTestEnvironment* environment = [] {
            auto* made = new JanusTestEnvironment;
            ::testing::AddGlobalTestEnvironment(made); // gtest owns it
            return made;
        }();
        return *environment;
    }

    void SetUp() override
    {
        if (!vxtest::enterPrivateNetwork(&mWhy)) {
            return;
        }
        // With its Admin API, for tests that break one member's connection on purpose.
        if (!janus.start(&mWhy, 8188, "", kAdminPort)) {
            fprintf(stderr, "%s\n", mWhy.c_str());
            return;
        }
        // For fixtures that write the programs' settings.ini.
        setenv("VXTEST_RTC_SERVER_URL", janus.url().c_str(), 1);
    }
    void TearDown() override { janus.stop(); }

    // For ASSERT_TRUE(ready()) << why().
    bool ready() const { return janus.running(); }
    const std::string& why() const { return mWhy; }
    std::string url() const { return janus.url(); }

    vxtest::JanusServer janus;
    static constexpr int kAdminPort = 7088;

private:
    std::string mWhy;
};

// Registers the environment while the program starts, before main runs the tests.
inline const bool kJanusEnvironmentRegistered = (JanusTestEnvironment::get(), true);
