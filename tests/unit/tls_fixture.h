#pragma once

// An application object whose logger feeds a capture channel, for tests of
// the TLS set-up and the outbound client.

#include "app/KavroServer.h"
#include "logging_test_support.h"

#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tls_test
{

class ServerWithLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<KavroServer>();
        capture = new logging_test::CaptureChannel;
        logger().setChannel(capture);
        logger().setLevel(Poco::Message::PRIO_TRACE);
    }

    void TearDown() override
    {
        logger().setChannel(nullptr);
        server.reset();
    }

    // Initialises the application with a fresh instance ID; returns its text.
    std::string initWithInstanceId()
    {
        const std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        std::string arg0 = "KavroServer";
        std::string arg1 = "--server-id=" + id;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        server->init(2, argv);
        return id;
    }

    // Texts of the captured messages that contain the fragment.
    std::vector<std::string> logged(const std::string& fragment) const
    {
        std::vector<std::string> found;
        for (const std::string& text : capture->texts())
            if (text.find(fragment) != std::string::npos)
                found.push_back(text);
        return found;
    }

    std::unique_ptr<KavroServer> server;
    logging_test::CaptureChannel::Ptr capture;
};

} // namespace tls_test
