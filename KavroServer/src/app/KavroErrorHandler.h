#pragma once

#include <Poco/ErrorHandler.h>

// Logs exceptions that escape the framework's threads.
class KavroErrorHandler : public Poco::ErrorHandler
{
public:
    void exception(const Poco::Exception& exc) override;
    void exception(const std::exception& exc) override;
    void exception() override;
};
